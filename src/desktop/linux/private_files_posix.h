// The modes of what the programs keep for themselves on POSIX systems, and
// the one way they open a file they create (see desktop/private_files.h).
#ifndef TESSEL_DESKTOP_LINUX_PRIVATE_FILES_POSIX_H_
#define TESSEL_DESKTOP_LINUX_PRIVATE_FILES_POSIX_H_

#include <sys/types.h>

#include <filesystem>

namespace tessel {

inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// open(2) of `path` with `flags` (O_CREAT among them) and close-on-exec,
// creating the file with kPrivateFileMode; a file that is empty once open
// (new, or truncated by O_TRUNC) is given exactly that mode, whatever the
// umask or the mode it had. Retried when interrupted. The descriptor, or -1
// with errno set (the descriptor is then closed).
int open_private_file(const std::filesystem::path& path, int flags);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_LINUX_PRIVATE_FILES_POSIX_H_
