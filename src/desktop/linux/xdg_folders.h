// The user's folders on Linux, by the XDG base directory rules:
// $XDG_DATA_HOME (default ~/.local/share) and $XDG_CONFIG_HOME (default
// ~/.config); the home folder is $HOME, or the user database's when unset.
#ifndef TESSEL_DESKTOP_LINUX_XDG_FOLDERS_H_
#define TESSEL_DESKTOP_LINUX_XDG_FOLDERS_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop/result.h"

namespace tessel {

// Where the folders are read from. The programs use the process environment
// and the user database; tests hand their own.
struct XdgSource {
  std::function<std::optional<std::string>(const char* name)> environment;
  std::function<std::optional<std::string>()> user_database_home;
};

XdgSource system_xdg_source();

struct XdgFolders {
  std::filesystem::path data_home;
  std::filesystem::path config_home;
};

// Both folders, or "Profil utilisateur indisponible" when either cannot be
// found. A variable that is empty or not an absolute path is ignored, as the
// XDG rules say.
Result<XdgFolders> find_xdg_folders(const XdgSource& source = system_xdg_source());

// The state root under the data folder, OneDrive refused.
Result<std::filesystem::path> state_root_from(const XdgSource& source);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_LINUX_XDG_FOLDERS_H_
