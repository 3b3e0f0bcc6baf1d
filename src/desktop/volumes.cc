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
  const std::string name = path.filename().native();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // ASCII lower-casing answers as Unicode lower-casing would here: no other
  // character lower-cases to text made only of the letters and digits of the
  // seven extensions, and invalid UTF-8 never equals them either.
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

std::string path_text(const std::filesystem::path& path) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const std::string& bytes = path.native();
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length of the sequence and the range of its second byte (which rules
    // out overlong forms, surrogates and code points above U+10FFFF).
    size_t trail = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      trail = 1;
    } else if (c == 0xE0) {
      trail = 2, lo = 0xA0;
    } else if (c == 0xED) {
      trail = 2, hi = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      trail = 2;
    } else if (c == 0xF0) {
      trail = 3, lo = 0x90;
    } else if (c == 0xF4) {
      trail = 3, hi = 0x8F;
    } else if (c >= 0xF1 && c <= 0xF3) {
      trail = 3;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // A broken sequence is replaced by one U+FFFD for its longest valid
    // prefix; reading resumes at the byte that broke it.
    size_t j = i + 1;
    for (size_t k = 0; k < trail && j < n; ++k, ++j) {
      unsigned char d = static_cast<unsigned char>(bytes[j]);
      if (k == 0 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
    }
    if (j - i == trail + 1) {
      out.append(bytes, i, trail + 1);
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

}  // namespace tessel
