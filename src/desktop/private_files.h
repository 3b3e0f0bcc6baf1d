// Folders and files of this user alone: what the programs create for their
// state (the agent's state folder and the folders above it that were
// missing, "cache", each transfer's folder, the queue, the cached copies,
// "config.json", the harness's files) is out of other users' reach whatever
// the umask. On POSIX systems a folder created here gets mode 0700 and a file
// 0600 (linux/private_files_posix.h opens files so). On Windows the per-user
// folder's access list already keeps other users out and what is created
// inside inherits it, so these only create what is missing.
#ifndef TESSEL_DESKTOP_PRIVATE_FILES_H_
#define TESSEL_DESKTOP_PRIVATE_FILES_H_

#include <filesystem>

#include "desktop/result.h"

namespace tessel {

// Creates `folder` and every missing folder above it, each of this user
// alone; folders that exist are left as they are. A failure is the system's
// text.
Status create_private_folders(const std::filesystem::path& folder);

// Takes every access of group and other users away from an existing folder
// or file; nothing else about it changes, nothing is moved or deleted. A
// failure is the system's text.
Status restrict_to_owner(const std::filesystem::path& path);

// Sets an existing regular file that grants group or other users any access
// to this user's read and write alone (0600 on POSIX); a missing file is no
// failure, anything else than a regular file is left as it is, and nothing
// is created, moved or deleted. A failure is the system's text.
Status make_file_private(const std::filesystem::path& path);

// Creates `path` as an empty file of this user alone when nothing stands
// there, for a file that another layer then opens (the queue database:
// SQLite gives its journal files the database file's mode). Whatever stands
// there already is left as it is. A failure is the system's text.
Status create_private_file(const std::filesystem::path& path);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_PRIVATE_FILES_H_
