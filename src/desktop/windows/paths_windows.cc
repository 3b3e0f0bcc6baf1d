/*
 * Path text on Windows: the native UTF-16 path becomes UTF-8 and back, and a record stores that
 * same UTF-8 text.
 */
#include "desktop/volumes.h"
#include "desktop/windows/wide_text.h"

namespace tessel {

std::string path_text(const std::filesystem::path& path) {
  return wide_to_utf8(path.native());
}

std::string path_record_text(const std::filesystem::path& path) {
  return path_text(path);
}

std::filesystem::path path_from_record_text(const std::string& text) {
  return std::filesystem::path(utf8_to_wide(text));
}

}  // namespace tessel
