// The file operations of the copy pipeline that differ from one system to
// the next: reads and writes of an open file, flushes to stable storage, an
// early start of the writeback, and dropping cached pages so that a read
// comes from the storage. Each system supplies them in its own folder
// (linux/file_io_linux.cc). Failures are the system's error text.
#ifndef TESSEL_DESKTOP_FILE_IO_H_
#define TESSEL_DESKTOP_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "desktop/result.h"

namespace tessel {

class File {
 public:
  // A source for reading, sharing reading, writing and deletion with others.
  // Where the system allows, its first kReadAheadBytes start loading at once.
  static Result<File> open_for_reading(const std::filesystem::path& path);
  // A new or truncated file for writing.
  static Result<File> create_for_writing(const std::filesystem::path& path);

  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  ~File();

  // One read of up to `size` bytes at the current position; 0 at the end.
  Result<size_t> read(void* buffer, size_t size);
  // Writes every byte at the current position.
  Status write_all(const void* data, size_t size);
  // Asks the system to start writing this range to the storage now rather
  // than at the next flush; returns at once. Does nothing where unsupported.
  void start_writeback(uint64_t offset, uint64_t length);
  // Flushes the file's data and metadata to stable storage.
  Status flush();
  // Drops the file's clean cached pages, so the next read comes from the
  // storage. Flush first: pages not yet written back stay.
  Status drop_cached();
  Status close();

 private:
  static constexpr intptr_t kClosed = -1;
  explicit File(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

// Flushes a folder's entries (a rename or a new file in it) to stable storage.
Status flush_folder(const std::filesystem::path& folder);

// How much of a file the system is asked to read ahead at once: at
// open_for_reading, and for prefetch_file.
constexpr uint64_t kReadAheadBytes = 16ull << 20;

// Asks the system to start reading the first kReadAheadBytes of a file into
// its cache, so that a later read need not wait for the storage; returns at
// once. Only a hint: does nothing where unsupported or when the file cannot
// be opened.
void prefetch_file(const std::filesystem::path& path);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_FILE_IO_H_
