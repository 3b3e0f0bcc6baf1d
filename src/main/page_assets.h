// The setup page's files, compiled into the program as Brotli streams and
// served decompressed by their absolute path ("/index.html", "/setup.js",
// "/style.css").
#ifndef TESSEL_MAIN_PAGE_ASSETS_H_
#define TESSEL_MAIN_PAGE_ASSETS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel {

// A file of the page as it is served.
struct PageFile {
  std::string bytes;         // decompressed content
  std::string content_type;  // from the path's extension
};

class AssetTable {
 public:
  // One file: its absolute path and its bytes as one Brotli stream, both
  // pointing at data that lives as long as the program.
  struct Entry {
    std::string_view path;
    struct {
      const unsigned char* data;
      size_t size;
    } stream;
  };

  AssetTable() = default;
  explicit AssetTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // The file stored under exactly `path`, decompressed; nothing for any other
  // path (relative, unknown, or differing in any byte).
  std::optional<PageFile> lookup(std::string_view path) const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The content type served for a path, by its extension; empty when unknown.
std::string content_type_for(std::string_view path);

// The page built with the program's own build settings (live_web_domain and
// production_web_origin of desktop/build_settings.h).
AssetTable embedded_page_assets();

}  // namespace tessel

#endif  // TESSEL_MAIN_PAGE_ASSETS_H_
