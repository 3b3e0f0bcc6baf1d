// Sessions: short-lived tokens, held only as SHA-256 hashes in the bridge's
// session map, 600 seconds from creation and never prolonged.
#ifndef TESSEL_BRIDGE_SESSIONS_H_
#define TESSEL_BRIDGE_SESSIONS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "desktop/result.h"

namespace tessel {

inline constexpr uint64_t kSessionSeconds = 600;

// Two new random UUID texts joined: 72 characters. Pairing keys and session
// tokens both have this form.
std::string new_secret();

// Opens a session: {"expiresIn":600,"token":...}. Purges expired entries first.
nlohmann::json create_session(BridgeState& state);

// Removes every entry whose expiry is not after `now`. The caller holds the lock.
void purge_expired_sessions(std::map<std::string, uint64_t>& sessions, uint64_t now);

// Passes when `authorization` is "Bearer " and the token of a live session;
// otherwise "unauthorized".
Status check_session(BridgeState& state, std::string_view authorization);

}  // namespace tessel

#endif  // TESSEL_BRIDGE_SESSIONS_H_
