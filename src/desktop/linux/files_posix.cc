/*
 * Reads whole files and replaces them on POSIX systems. A replacement is written to a temporary
 * file with a fresh name beside the target, created with the private mode, flushed, renamed over
 * the target, and then the folder is flushed, so the target holds either the old text or the whole
 * new one. Descriptor closes each descriptor on every early return.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "desktop/files.h"
#include "desktop/linux/private_files_posix.h"
#include "desktop/uuid.h"

namespace tessel {
namespace {

Error system_error() {
  return Error{std::error_code(errno, std::generic_category()).message()};
}

// Owns a descriptor; closes it when it goes unless close() did.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // The descriptor is marked closed before close(2) is called, so the destructor never closes it a
  // second time, even when close fails.
  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return system_error();
    return ok_status();
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error();
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

Status write_and_flush(const std::filesystem::path& path, std::string_view text) {
  // O_EXCL refuses a file that already exists, so a name already taken fails instead of being
  // overwritten.
  Descriptor file(open_private_file(path, O_WRONLY | O_CREAT | O_EXCL));
  if (file.get() < 0) return system_error();
  if (Status s = write_all(file.get(), text); !s) return s;
  if (::fsync(file.get()) != 0) return system_error();
  return file.close();
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return system_error();
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error();
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

Status replace_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent, which means the current folder.
  if (folder.empty()) folder = ".";
  // A name of its own, so a failed earlier attempt or a concurrent writer
  // never shares the temporary file.
  std::filesystem::path temporary = path;
  temporary += ".tmp-" + new_uuid_v4();
  // On any failure the temporary file is removed and the first error is returned; the target stays
  // untouched until the rename.
  if (Status s = write_and_flush(temporary, text); !s) {
    ::unlink(temporary.c_str());
    return s;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // errno is taken before unlink can change it.
    Error error = system_error();
    ::unlink(temporary.c_str());
    return error;
  }
  // The rename itself is on disk only once the folder is flushed.
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return system_error();
  if (::fsync(dir.get()) != 0) return system_error();
  return dir.close();
}

}  // namespace tessel
