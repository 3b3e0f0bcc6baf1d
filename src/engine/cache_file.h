// A medium's verified copy in the transfer cache folder, opened once for its
// upload and read whole or one part at a time at the part's offset. One
// implementation per operating system (linux/, windows/).
#ifndef TESSEL_ENGINE_CACHE_FILE_H_
#define TESSEL_ENGINE_CACHE_FILE_H_

#include <cstdint>
#include <filesystem>
#include <string>

#include "desktop/result.h"

namespace tessel {

class CacheFile {
 public:
  // Opens the file for reading; a failure is the file system's text.
  static Result<CacheFile> open(const std::filesystem::path& path);

  CacheFile(CacheFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
  CacheFile& operator=(CacheFile&&) = delete;
  CacheFile(const CacheFile&) = delete;
  ~CacheFile();

  // Exactly `length` bytes from `offset`; a file that ends before is an error.
  Result<std::string> read_at(uint64_t offset, uint64_t length) const;
  // Everything from the first byte to the end of the file.
  Result<std::string> read_all() const;

 private:
  static constexpr intptr_t kClosed = -1;
  explicit CacheFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;  // a file descriptor or a system handle
};

}  // namespace tessel

#endif  // TESSEL_ENGINE_CACHE_FILE_H_
