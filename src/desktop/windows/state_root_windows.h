// The state root from the two known folders, apart from the system call so
// that the profile's cases can be tested.
#ifndef TESSEL_DESKTOP_WINDOWS_STATE_ROOT_WINDOWS_H_
#define TESSEL_DESKTOP_WINDOWS_STATE_ROOT_WINDOWS_H_

#include <filesystem>
#include <optional>

#include "desktop/result.h"

namespace tessel {

struct KnownFolders {
  std::optional<std::filesystem::path> local_app_data;    // FOLDERID_LocalAppData
  std::optional<std::filesystem::path> roaming_app_data;  // FOLDERID_RoamingAppData
};

// The user's two application-data folders as the system reports them.
KnownFolders read_known_folders();

// The state root built from `folders`: "Profil utilisateur indisponible"
// when either is missing, then the OneDrive refusal.
Result<std::filesystem::path> state_root_from(const KnownFolders& folders);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_WINDOWS_STATE_ROOT_WINDOWS_H_
