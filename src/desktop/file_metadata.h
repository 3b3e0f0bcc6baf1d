// What the engine compares of a file: its kind, its length and its
// last-write time, read from the system without opening the file.
#ifndef TESSEL_DESKTOP_FILE_METADATA_H_
#define TESSEL_DESKTOP_FILE_METADATA_H_

#include <cstdint>
#include <filesystem>

#include "desktop/result.h"

namespace tessel {

struct FileMetadata {
  bool regular = false;    // a plain file: not a folder, a link or a device
  bool directory = false;  // a folder
  uint64_t size = 0;       // bytes
  // The last-write time: whole seconds since 1970-01-01T00:00:00Z (negative
  // before) and the nanoseconds within that second.
  int64_t modified_seconds = 0;
  uint32_t modified_nanoseconds = 0;
};

// The metadata of `path`, of a link's target when `follow_links`, else of the
// link itself. A failure is the system's text.
Result<FileMetadata> read_file_metadata(const std::filesystem::path& path, bool follow_links);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_FILE_METADATA_H_
