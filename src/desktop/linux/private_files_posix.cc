#include "desktop/linux/private_files_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "desktop/private_files.h"

namespace tessel {
namespace {

Error system_error(int code) {
  return Error{std::error_code(code, std::generic_category()).message()};
}

}  // namespace

int open_private_file(const std::filesystem::path& path, int flags) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 ||
      (status.st_size == 0 && (status.st_mode & 07777) != kPrivateFileMode &&
       ::fchmod(fd, kPrivateFileMode) != 0)) {
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

Status create_private_folders(const std::filesystem::path& folder) {
  // The missing folders, from `folder` up to the first that exists.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path path = folder; !path.empty(); path = path.parent_path()) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) return system_error(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return system_error(errno);
    missing.push_back(path);
    if (path == path.parent_path()) break;
  }
  // Made from the top down; the mode is set again after mkdir, which the
  // umask may have narrowed. A folder that appeared meanwhile is left as is.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateFolderMode) != 0) {
      if (errno == EEXIST) continue;
      return system_error(errno);
    }
    if (::chmod(it->c_str(), kPrivateFolderMode) != 0) return system_error(errno);
  }
  return ok_status();
}

Status restrict_to_owner(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return system_error(errno);
  if ((status.st_mode & 077) == 0) return ok_status();
  if (::chmod(path.c_str(), status.st_mode & 07700) != 0) return system_error(errno);
  return ok_status();
}

Status make_file_private(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? ok_status() : system_error(errno);
  }
  // Only a regular file: a folder in its place is left to the layer that
  // opens the file, which fails on it with its own text.
  if (!S_ISREG(status.st_mode) || (status.st_mode & 077) == 0) return ok_status();
  if (::chmod(path.c_str(), kPrivateFileMode) != 0) return system_error(errno);
  return ok_status();
}

Status create_private_file(const std::filesystem::path& path) {
  int fd = open_private_file(path, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0 && errno == EEXIST) return ok_status();
  if (fd < 0) return system_error(errno);
  ::close(fd);
  return ok_status();
}

}  // namespace tessel
