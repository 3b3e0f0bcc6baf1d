// The two questions the agent asks the user, through native dialogs that
// block the calling thread. Any failure counts as the user's refusal.
#ifndef TESSEL_DESKTOP_DIALOGS_H_
#define TESSEL_DESKTOP_DIALOGS_H_

#include <filesystem>
#include <optional>
#include <string>

namespace tessel {

// The folder the user chose, or none (cancelled, no display, any failure).
std::optional<std::filesystem::path> pick_media_folder();

// True only when the user answered Yes to pairing `origin`.
bool confirm_pairing(const std::string& origin);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_DIALOGS_H_
