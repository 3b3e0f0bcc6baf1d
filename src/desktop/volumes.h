// Removable sources (inserted cards) and the media-file filter.
#ifndef TESSEL_DESKTOP_VOLUMES_H_
#define TESSEL_DESKTOP_VOLUMES_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/result.h"

namespace tessel {

struct SourceVolume {
  std::string id;              // SHA-256 hex of the mount text
  std::string name;            // "{label} ({mount point})"
  std::filesystem::path path;  // the mount point; never sent
  uint64_t freeBytes = 0;
};

// Where the volume listing reads the system. Tests point it at fixture trees.
struct SystemView {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path sys_block = "/sys/class/block";  // <dev>/removable, <dev>/partition, ...
  std::filesystem::path by_label = "/dev/disk/by-label";
  std::filesystem::path dev_root = "/dev";
  // Free bytes of the volume mounted at a path; empty means statvfs.
  std::function<Result<uint64_t>(const std::filesystem::path&)> free_space;
};

// Every removable volume, one record per mount point, in mount-table order.
// Never fails: a volume that cannot be examined is left out.
std::vector<SourceVolume> list_removable_sources(const SystemView& view = {});

// {"freeBytes","id","name"}: the path is never sent.
nlohmann::json serialize_source_volume(const SourceVolume& volume);

// True when the last extension, lower-cased, is a photo or video extension.
bool is_media_file(const std::filesystem::path& path);

// Free bytes of the volume that holds `path` that the calling user can write
// (statvfs), the figure a copy into the cache can count on.
Result<uint64_t> read_free_space(const std::filesystem::path& path);

// True when `path` lies under `root` by whole path components (or is `root`).
// Both must already be canonical.
bool is_path_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The path as UTF-8 text: what cannot be represented (byte sequences that are
// not valid UTF-8 on Linux, unpaired surrogates on Windows) becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The path as a record stores it (a medium's source), and back: its own bytes
// on Linux; on Windows its UTF-8 text (path_text).
std::string path_record_text(const std::filesystem::path& path);
std::filesystem::path path_from_record_text(const std::string& text);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_VOLUMES_H_
