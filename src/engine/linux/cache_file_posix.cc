#include "engine/cache_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace tessel {

namespace {

Error system_error(int code) {
  return Error{std::error_code(code, std::generic_category()).message()};
}

// Reads up to `size` bytes at `offset`, retrying after signals; -1 with
// errno on failure, fewer bytes only at the end of the file.
ssize_t read_fully_at(int fd, char* data, size_t size, uint64_t offset) {
  size_t total = 0;
  while (total < size) {
    ssize_t n = ::pread(fd, data + total, size - total, static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

}  // namespace

Result<CacheFile> CacheFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error(errno);
  return CacheFile(static_cast<intptr_t>(fd));
}

CacheFile::~CacheFile() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
}

Result<std::string> CacheFile::read_at(uint64_t offset, uint64_t length) const {
  std::string bytes(length, '\0');
  ssize_t n = read_fully_at(static_cast<int>(handle_), bytes.data(), bytes.size(), offset);
  if (n < 0) return system_error(errno);
  if (static_cast<uint64_t>(n) != length) return Error{"unexpected end of file"};
  return bytes;
}

Result<std::string> CacheFile::read_all() const {
  struct stat metadata;
  if (::fstat(static_cast<int>(handle_), &metadata) != 0) return system_error(errno);
  // Room for one byte more than the size seen, so the end is read, not assumed.
  std::string bytes(static_cast<size_t>(std::max<off_t>(metadata.st_size, 0)) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    ssize_t n = read_fully_at(static_cast<int>(handle_), bytes.data() + filled,
                              bytes.size() - filled, filled);
    if (n < 0) return system_error(errno);
    filled += static_cast<size_t>(n);
    if (filled < bytes.size()) break;
    bytes.resize(bytes.size() * 2);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace tessel
