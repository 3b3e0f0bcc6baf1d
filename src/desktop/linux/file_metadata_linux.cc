/*
 * Reads one path's type, size and modification time through stat, or through lstat when links are
 * not followed, so that a link is then described as itself.
 */
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "desktop/file_metadata.h"

namespace tessel {

Result<FileMetadata> read_file_metadata(const std::filesystem::path& path, bool follow_links) {
  struct stat info;
  int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return Error{std::error_code(errno, std::system_category()).message()};
  FileMetadata metadata;
  metadata.regular = S_ISREG(info.st_mode);
  metadata.directory = S_ISDIR(info.st_mode);
  // A negative size counts as zero.
  metadata.size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  metadata.modified_seconds = info.st_mtim.tv_sec;
  metadata.modified_nanoseconds = static_cast<uint32_t>(info.st_mtim.tv_nsec);
  return metadata;
}

}  // namespace tessel
