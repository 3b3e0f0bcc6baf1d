/*
 * Creates and checks bearer sessions. create_session returns a fresh random token once and keeps
 * only its SHA-256 hex, mapped to an expiry of now plus kSessionSeconds. check_session hashes the
 * presented token and looks it up. Both hold state.sessions_mutex around the map, and expired
 * entries are purged only when a session is created.
 */
#include "bridge/sessions.h"

#include "desktop/hashing.h"
#include "desktop/uuid.h"

namespace tessel {

std::string new_secret() {
  return new_uuid_v4() + new_uuid_v4();
}

nlohmann::json create_session(BridgeState& state) {
  std::string token = new_secret();
  std::string hash = hash_sha256_hex(token);
  {
    std::lock_guard lock(state.sessions_mutex);
    uint64_t now = state.engine->now();
    purge_expired_sessions(state.sessions, now);
    state.sessions[hash] = now + kSessionSeconds;
  }
  return {{"expiresIn", kSessionSeconds}, {"token", token}};
}

void purge_expired_sessions(std::map<std::string, uint64_t>& sessions, uint64_t now) {
  std::erase_if(sessions, [now](const auto& entry) { return entry.second <= now; });
}

Status check_session(BridgeState& state, std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  std::string_view token;
  if (authorization.starts_with(kScheme)) token = authorization.substr(kScheme.size());
  std::string hash = hash_sha256_hex(token);
  std::lock_guard lock(state.sessions_mutex);
  auto entry = state.sessions.find(hash);
  // Expiry is exclusive and matches the purge rule: a session made at 1000 expires at 1600 and is
  // refused from 1600 on.
  if (entry == state.sessions.end() || state.engine->now() >= entry->second) {
    return Error{"unauthorized"};
  }
  return ok_status();
}

}  // namespace tessel
