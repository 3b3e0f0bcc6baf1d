// The agent's per-user state folder and the service credential kept in the
// system's credential store.
#ifndef TESSEL_DESKTOP_STATE_ROOT_H_
#define TESSEL_DESKTOP_STATE_ROOT_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/result.h"

namespace tessel {

// The state root: the user's local application-data folder, then
// "Novatrail/NovatrailTessel/data". Only computed: nothing is created.
// "Profil utilisateur indisponible" when the user's folders cannot be found,
// "Le cache ne peut pas être dans OneDrive" when the path names OneDrive.
Result<std::filesystem::path> resolve_state_root();

// "Le cache ne peut pas être dans OneDrive" when the whole path, lower-cased,
// contains "onedrive"; otherwise the path itself.
Result<std::filesystem::path> refuse_onedrive(std::filesystem::path state_root);

// The credential store entry of service "NovatrailTessel" and `user`.
inline constexpr std::string_view kCredentialService = "NovatrailTessel";
// The user of the service credential.
inline constexpr std::string_view kServiceCredentialUser = "backend";

// The stored secret, or the credential store's own error text (never the secret).
Result<std::string> load_credential(std::string_view user);
// Stores `secret`, replacing the one stored for the same user. A failure is
// the credential store's text and leaves the earlier secret in place.
Status store_credential(std::string_view user, std::string_view secret);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_STATE_ROOT_H_
