#include "desktop/volumes.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace tessel {

nlohmann::json serialize_source_volume(const SourceVolume& volume) {
  nlohmann::json value = nlohmann::json::object();
  value["id"] = volume.id;
  value["name"] = volume.name;
  value["freeBytes"] = volume.freeBytes;
  return value;
}

bool is_media_file(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 7> kExtensions = {"jpg", "jpeg", "png", "mp4",
                                                                  "mov", "avi",  "mts"};
  const std::string name = path_text(path.filename());
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // ASCII lower-casing answers as Unicode lower-casing would here: no other
  // character lower-cases to text made only of the letters and digits of the
  // seven extensions, and the U+FFFD that stands for invalid text never
  // equals them either.
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
}

bool is_path_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto root_end = root.end();
  // "/media/card/" ends with an empty component; it names the same folder.
  if (root_end != root.begin() && std::prev(root_end)->empty()) --root_end;
  if (root.begin() == root_end) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root_end; ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace tessel
