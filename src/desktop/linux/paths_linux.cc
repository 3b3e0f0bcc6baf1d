/*
 * Display text is made valid UTF-8, while the record text keeps the native bytes, so reading it
 * back gives the same path.
 */
#include "desktop/utf8.h"
#include "desktop/volumes.h"

namespace tessel {

std::string path_text(const std::filesystem::path& path) {
  return to_valid_utf8(path.native());
}

std::string path_record_text(const std::filesystem::path& path) {
  return path.native();
}

std::filesystem::path path_from_record_text(const std::string& text) {
  return std::filesystem::path(text);
}

}  // namespace tessel
