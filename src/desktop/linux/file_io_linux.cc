// The copy pipeline's file operations on Linux.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "desktop/file_io.h"
#include "desktop/linux/private_files_posix.h"

namespace tessel {
namespace {

Error system_error(int code) {
  return Error{std::error_code(code, std::generic_category()).message()};
}

Result<int> open_path(const std::filesystem::path& path, int flags) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return system_error(errno);
  }
}

}  // namespace

Result<File> File::open_for_reading(const std::filesystem::path& path) {
  Result<int> fd = open_path(path, O_RDONLY);
  if (!fd) return fd.take_error();
  // Read once from start to end: a larger read-ahead keeps the disk busy,
  // and the first bytes are asked for now rather than at the first read.
  (void)::posix_fadvise(*fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  (void)::posix_fadvise(*fd, 0, kReadAheadBytes, POSIX_FADV_WILLNEED);
  return File(*fd);
}

Result<File> File::create_for_writing(const std::filesystem::path& path) {
  int fd = open_private_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return system_error(errno);
  return File(fd);
}

File::~File() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
}

Result<size_t> File::read(void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return system_error(errno);
  }
}

Status File::write_all(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return ok_status();
}

void File::start_writeback(uint64_t offset, uint64_t length) {
  // Only a hint: a failure here shows again at the flush.
  (void)::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(offset),
                          static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

Status File::flush() {
  if (::fsync(static_cast<int>(handle_)) != 0) return system_error(errno);
  return ok_status();
}

Status File::drop_cached() {
  int code = ::posix_fadvise(static_cast<int>(handle_), 0, 0, POSIX_FADV_DONTNEED);
  if (code != 0) return system_error(code);
  return ok_status();
}

Status File::close() {
  int fd = static_cast<int>(handle_);
  handle_ = kClosed;
  if (::close(fd) != 0) return system_error(errno);
  return ok_status();
}

Status flush_folder(const std::filesystem::path& folder) {
  Result<int> fd = open_path(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.take_error();
  int code = ::fsync(*fd) == 0 ? 0 : errno;
  if (::close(*fd) != 0 && code == 0) code = errno;
  if (code != 0) return system_error(code);
  return ok_status();
}

void prefetch_file(const std::filesystem::path& path) {
  // Without waiting, should the path have become something other than a
  // file (a pipe would hold a plain open until a writer comes).
  Result<int> fd = open_path(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return;
  // The cached pages outlive the descriptor.
  (void)::posix_fadvise(*fd, 0, kReadAheadBytes, POSIX_FADV_WILLNEED);
  ::close(*fd);
}

}  // namespace tessel
