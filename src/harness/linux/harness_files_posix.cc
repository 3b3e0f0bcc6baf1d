/*
 * POSIX side of the harness's files: no newline conversion, the first argument taken as given,
 * whole-file writes, and an exclusive fcntl lock on "instance.lock". The lock stays held only as
 * long as the PosixLock keeps the descriptor open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/linux/private_files_posix.h"
#include "harness/harness_files.h"

namespace tessel {
namespace {

// Reads errno, so callers take it before close, which may change errno.
Error system_error() {
  return Error{std::strerror(errno)};
}

class PosixLock : public InstanceLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { close(fd_); }
  PosixLock(const PosixLock&) = delete;
  PosixLock& operator=(const PosixLock&) = delete;

 private:
  int fd_;
};

}  // namespace

void write_newlines_as_given() {}

std::filesystem::path first_argument(char** argv) {
  return std::filesystem::path(argv[1]);
}

Status write_whole_file(const std::filesystem::path& path, const std::string& text) {
  int fd = open_private_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return system_error();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A write cut short by a signal is tried again without counting as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error error = system_error();
      close(fd);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  // A failure reported at close is returned as the write's failure.
  if (close(fd) != 0) return system_error();
  return ok_status();
}

Result<std::unique_ptr<InstanceLock>> lock_instance(const std::filesystem::path& root) {
  // No O_TRUNC, so opening never empties a lock file another harness holds.
  int fd = open_private_file(root / "instance.lock", O_WRONLY | O_CREAT);
  if (fd < 0) return system_error();
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however far it grows
  // F_SETLK does not wait: if another process holds the lock, the call fails at once and this
  // descriptor is closed.
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    Error error = system_error();
    close(fd);
    return error;
  }
  return std::unique_ptr<InstanceLock>(new PosixLock(fd));
}

}  // namespace tessel
