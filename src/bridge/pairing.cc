#include "bridge/pairing.h"

#include <mutex>

#include <sqlite3.h>

#include "bridge/sessions.h"
#include "desktop/hashing.h"

namespace tessel {
namespace {

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Steps `statement` once (true when it gave a row) and resets it, so that no
// read stays open on the queue.
Result<bool> step_once(Queue::Guard& queue, sqlite3_stmt* statement) {
  int code = sqlite3_step(statement);
  Result<bool> result = code == SQLITE_ROW;
  if (code != SQLITE_ROW && code != SQLITE_DONE) result = Error{sqlite3_errmsg(queue.db())};
  sqlite3_reset(statement);
  return result;
}

}  // namespace

Status insert_pairing(Queue::Guard& queue, std::string_view hash, std::string_view origin) {
  Result<sqlite3_stmt*> statement = queue.statement("INSERT INTO pairing VALUES(?,?)");
  if (!statement) return statement.take_error();
  bind_text(*statement, 1, hash);
  bind_text(*statement, 2, origin);
  if (Result<bool> r = step_once(queue, *statement); !r) return r.take_error();
  return ok_status();
}

Result<bool> read_pairing_match(Queue::Guard& queue, std::string_view hash,
                                std::string_view origin) {
  Result<sqlite3_stmt*> statement =
      queue.statement("SELECT 1 FROM pairing WHERE hash=? AND origin=?");
  if (!statement) return statement.take_error();
  bind_text(*statement, 1, hash);
  bind_text(*statement, 2, origin);
  return step_once(queue, *statement);
}

Result<nlohmann::json> handle_pair(RequestContext& context) {
  BridgeState& state = *context.state;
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
  if (!paired.ok() || !*paired) return Error{"unauthorized"};
  return create_session(state);
}

Status revoke_all_pairings(BridgeState& state) {
  {
    auto queue = state.engine->queue.lock();
    Result<sqlite3_stmt*> statement = queue.statement("DELETE FROM pairing");
    if (!statement) return statement.take_error();
    if (Result<bool> r = step_once(queue, *statement); !r) return r.take_error();
  }
  std::lock_guard lock(state.sessions_mutex);
  state.sessions.clear();
  return ok_status();
}

}  // namespace tessel
