/*
 * Stores and checks pairings and opens sessions from them. handle_pair proceeds only if the
 * pairing lock is free, asks the user, stores the SHA-256 hex of a fresh secret with the origin,
 * and returns that secret beside a new session. handle_session opens a session only when the hash
 * of the header key was stored for the same origin. Statements run under the engine's queue lock,
 * which is released before the sessions are touched.
 */
#include "bridge/pairing.h"

#include <mutex>

#include "bridge/sessions.h"
#include "desktop/hashing.h"

namespace tessel {

Status insert_pairing(Queue::Guard& queue, std::string_view hash, std::string_view origin) {
  Result<bool> inserted = queue.step("INSERT INTO pairing VALUES(?,?)", {hash, origin});
  if (!inserted) return inserted.take_error();
  return ok_status();
}

Result<bool> read_pairing_match(Queue::Guard& queue, std::string_view hash,
                                std::string_view origin) {
  return queue.step("SELECT 1 FROM pairing WHERE hash=? AND origin=?", {hash, origin});
}

Result<nlohmann::json> handle_pair(RequestContext& context) {
  BridgeState& state = *context.state;
  // try_to_lock makes a second pairing answer at once instead of waiting behind an open dialog.
  std::unique_lock pairing(state.pairing_lock, std::try_to_lock);
  if (!pairing.owns_lock()) return Error{"Association déjà en cours"};
  if (!state.confirm(context.origin)) return Error{"Association refusée"};

  std::string key = new_secret();
  {
    auto queue = state.engine->queue.lock();
    if (Status s = insert_pairing(queue, hash_sha256_hex(key), context.origin); !s) {
      return s.take_error();
    }
  }
  nlohmann::json reply = create_session(state);
  reply["pairingKey"] = key;
  return reply;
}

Result<nlohmann::json> handle_session(RequestContext& context) {
  BridgeState& state = *context.state;
  std::string hash = hash_sha256_hex(context.pairing_header);
  Result<bool> paired = false;
  {
    auto queue = state.engine->queue.lock();
    paired = read_pairing_match(queue, hash, context.origin);
  }
  // A failed query and a missing row both answer "unauthorized", so the client cannot tell them
  // apart.
  if (!paired.ok() || !*paired) return Error{"unauthorized"};
  return create_session(state);
}

Status revoke_all_pairings(BridgeState& state) {
  {
    auto queue = state.engine->queue.lock();
    if (Result<bool> r = queue.step("DELETE FROM pairing", {}); !r) return r.take_error();
  }
  std::lock_guard lock(state.sessions_mutex);
  state.sessions.clear();
  return ok_status();
}

}  // namespace tessel
