/*
 * Implements transfer creation and the pause, resume and abandon commands on the queue's SQLite
 * database, each under the queue lock. Both compute a fingerprint of the request and look the
 * command id up in its table. A kept row answers a replay. Otherwise they validate, build the
 * result and insert it with the command id, so a later replay finds it. Creation writes one
 * transfers row; a command rewrites the transfer row and adds a commands row within one
 * transaction.
 */
#include "engine/commands.h"

#include <sqlite3.h>

#include "desktop/hashing.h"
#include "desktop/json_reader.h"
#include "desktop/uuid.h"

namespace tessel {
namespace {

// sqlite3_errmsg reports the connection's latest error, so this must be called before another
// statement runs on the guard.
Error database_error(Queue::Guard& guard) {
  return Error{sqlite3_errmsg(guard.db())};
}

// Reads one row of two text columns for a single text binding; none when no
// row comes back.
Result<std::optional<std::pair<std::string, std::string>>> lookup_pair(Queue::Guard& guard,
                                                                       std::string_view sql,
                                                                       std::string_view key) {
  Result<sqlite3_stmt*> statement = guard.statement(sql);
  if (!statement) return statement.take_error();
  sqlite3_stmt* s = *statement;
  bind_text(s, 1, key);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<std::pair<std::string, std::string>>();
  if (rc != SQLITE_ROW) return database_error(guard);
  // The row is built as owned strings before the statement is reset.
  std::pair<std::string, std::string> row(column_text(s, 0), column_text(s, 1));
  sqlite3_reset(s);
  return std::optional<std::pair<std::string, std::string>>(std::move(row));
}

Result<int64_t> count_flight_transfers(Queue::Guard& guard, const std::string& flight_id) {
  // json_extract reads the flight id out of each stored JSON record, so every transfer of that
  // flight counts.
  Result<sqlite3_stmt*> statement =
      guard.statement("SELECT COUNT(*) FROM transfers WHERE json_extract(record,'$.flightId')=?");
  if (!statement) return statement.take_error();
  sqlite3_stmt* s = *statement;
  bind_text(s, 1, flight_id);
  if (sqlite3_step(s) != SQLITE_ROW) return database_error(guard);
  int64_t count = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  return count;
}

Status insert_transfer_row(Queue::Guard& guard, const std::string& id,
                           const std::string& command_id, const std::string& fingerprint,
                           const std::string& record) {
  Result<sqlite3_stmt*> statement = guard.statement("INSERT INTO transfers VALUES(?,?,?,?)");
  if (!statement) return statement.take_error();
  sqlite3_stmt* s = *statement;
  bind_text(s, 1, id);
  bind_text(s, 2, command_id);
  bind_text(s, 3, fingerprint);
  // SQLITE_STATIC makes SQLite read the record's bytes in place. They stay alive because the step
  // and the reset both run before the function returns.
  sqlite3_bind_text64(s, 4, record.data(), record.size(), SQLITE_STATIC, SQLITE_UTF8);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) return database_error(guard);
  return ok_status();
}

Error text(std::string_view message) {
  return Error{std::string(message)};
}

}  // namespace

std::string format_json_text(const nlohmann::json& value) {
  return compact_json(value);
}

Result<std::string> creation_fingerprint_text(const std::vector<Media>& media,
                                              const std::optional<std::string>& flight_id) {
  // Example: two media and no flight give "[[<m1>,<m2>],null]"; when a flight is given, it is
  // written as a JSON string instead of null.
  std::string out = "[[";
  for (size_t i = 0; i < media.size(); ++i) {
    if (i > 0) out += ',';
    Result<std::string> medium = serialize_media(media[i]);
    if (!medium) return medium.take_error();
    out += *medium;
  }
  out += "],";
  if (flight_id) {
    if (Status s = append_json_string(out, *flight_id); !s) return s.take_error();
  } else {
    out += "null";
  }
  out += ']';
  return out;
}

Result<std::string> creation_fingerprint(const std::vector<Media>& media,
                                         const std::optional<std::string>& flight_id) {
  Result<std::string> text = creation_fingerprint_text(media, flight_id);
  if (!text) return text.take_error();
  return hash_sha256_hex(*text);
}

std::string command_fingerprint(std::string_view transfer_id, std::string_view action) {
  std::string text;
  text.reserve(transfer_id.size() + 1 + action.size());
  // Example: transfer t1 and action "pause" hash the text "t1:pause", so the same command id sent
  // for another transfer or action gets another fingerprint.
  text.append(transfer_id).append(":").append(action);
  return hash_sha256_hex(text);
}

Result<std::optional<std::pair<std::string, std::string>>> find_command_row(
    Queue::Guard& guard, const std::string& command_id) {
  return lookup_pair(guard, "SELECT fingerprint,result FROM commands WHERE id=?", command_id);
}

Status insert_command_row(Queue::Guard& guard, const std::string& command_id,
                          const std::string& fingerprint, const std::string& result) {
  Result<bool> inserted =
      guard.step("INSERT INTO commands VALUES(?,?,?)", {command_id, fingerprint, result});
  if (!inserted) return inserted.take_error();
  return ok_status();
}

Result<std::optional<std::pair<std::string, std::string>>> find_transfer_by_command(
    Queue::Guard& guard, const std::string& command_id) {
  return lookup_pair(guard, "SELECT id,fingerprint FROM transfers WHERE command_id=?", command_id);
}

Result<std::optional<std::pair<std::string, std::string>>> find_transfer_by_command(
    Engine& engine, const std::string& command_id) {
  Queue::Guard guard = engine.queue.lock();
  return find_transfer_by_command(guard, command_id);
}

Result<nlohmann::json> create_transfer(Engine& engine, const std::string& command_id,
                                       const std::vector<Media>& media,
                                       const std::optional<std::string>& flight_id,
                                       bool source_removable) {
  // 1-3: the command id, the flight in production, the number of media.
  if (Result<UuidBytes> id = parse_uuid(command_id); !id) return id.take_error();
  // Outside production a flight is optional and is not checked as a UUID.
  if (engine.config.is_production()) {
    if (!flight_id) return text(kSelectFlight);
    if (Result<UuidBytes> id = parse_uuid(*flight_id); !id) return id.take_error();
  }
  if (media.empty() || media.size() > kMaxMediaPerTransfer) return text(kSelectionSize);

  // 4: the fingerprint, before the lock.
  Result<std::string> fingerprint = creation_fingerprint(media, flight_id);
  if (!fingerprint) return fingerprint.take_error();

  // 5: the lock, held until the call ends.
  Queue::Guard guard = engine.queue.lock();

  // 6: the replay lookup; a failed lookup counts as no row.
  Result<std::optional<std::pair<std::string, std::string>>> kept =
      find_transfer_by_command(guard, command_id);
  if (kept && *kept) {
    const auto& [transfer_id, kept_fingerprint] = **kept;
    // A command id reused with other media or another flight is refused. Reused with the same
    // ones, it is answered with the kept transfer id, and nothing is written.
    if (kept_fingerprint != *fingerprint) return text(kCommandConflict);
    return nlohmann::json{{"transferId", transfer_id}};
  }

  // 7: one local transfer per flight, whatever its status.
  if (flight_id) {
    // Counted after the replay lookup, so a replayed creation for this same flight is answered
    // rather than refused.
    Result<int64_t> count = count_flight_transfers(guard, *flight_id);
    if (!count) return count.take_error();
    if (*count > 0) return text(kFlightHasTransfer);
  }

  // 8: the total size, summed without wrapping.
  uint64_t total = 0;
  bool too_large = false;
  for (const Media& medium : media) {
    // Comparing against the room left avoids overflow. Example: with the total at 20 GiB minus 1
    // byte, a 2-byte medium exceeds the 1 byte left and is refused.
    if (medium.size > kMaxTransferBytes - total) {
      too_large = true;
      break;
    }
    total += medium.size;
  }
  // A selection whose sizes sum to zero is refused with the same message as one over the limit.
  if (too_large || total == 0) return text(kTransferSizeLimit);

  // 9: the record.
  Transfer transfer;
  transfer.id = new_uuid_v4();
  transfer.flightId = flight_id;
  transfer.manifestRequestId = new_uuid_v4();
  transfer.status = std::string(status::kPreparing);
  transfer.files = media;
  transfer.totalBytes = total;
  transfer.createdAt = engine.now();
  transfer.sourceRemovable = source_removable;

  // 10: stored with its command.
  Result<std::string> record = serialize_transfer(transfer);
  if (!record) return record.take_error();
  // The transfer id, command id, fingerprint and record are bound in the table's column order.
  if (Status s = insert_transfer_row(guard, transfer.id, command_id, *fingerprint, *record); !s) {
    return s.take_error();
  }
  // 11.
  return nlohmann::json{{"transferId", transfer.id}};
}

Result<nlohmann::json> apply_transfer_command(Engine& engine, const std::string& command_id,
                                              const std::string& transfer_id,
                                              const std::string& action) {
  // 1-2.
  if (Result<UuidBytes> id = parse_uuid(command_id); !id) return id.take_error();
  const std::string fingerprint = command_fingerprint(transfer_id, action);

  // 3-4: the lock and a deferred transaction, rolled back on every path
  // that does not commit.
  Queue::Guard guard = engine.queue.lock();
  Transaction transaction(guard);
  if (Status s = transaction.begin(); !s) return s.take_error();

  // 5: the replay lookup; a failed lookup counts as no row.
  Result<std::optional<std::pair<std::string, std::string>>> kept =
      find_command_row(guard, command_id);
  if (kept && *kept) {
    const auto& [kept_fingerprint, kept_result] = **kept;
    if (kept_fingerprint != fingerprint) return text(kCommandConflict);
    // A replay returns the kept reply text, parsed again, even if the transfer has changed since
    // then.
    return parse_json_value(kept_result);
  }

  // 6.
  Result<Transfer> transfer = read_transfer_row(guard, transfer_id);
  if (!transfer) return transfer.take_error();

  // 7.
  if (transfer->status != status::kCompleted && transfer->status != status::kAbandoned) {
    std::string_view next;
    if (action == "pause") {
      next = status::kPaused;
    } else if (action == "resume") {
      next = status::kReady;
    } else if (action == "abandon") {
      next = status::kAbandoned;
    } else {
      return text(kUnknownCommand);
    }
    transfer->status = std::string(next);
    // Each accepted change also clears the pending retry time and the error text.
    transfer->retryAt = 0;
    transfer->error.clear();
  }

  // 8-11.
  nlohmann::json reply{{"status", transfer->status}, {"transferId", transfer_id}};
  if (Status s = write_transfer_row(guard, *transfer, transfer_id); !s) return s.take_error();
  // The reply is kept as compact JSON under the command id, so a replay returns exactly this
  // reply.
  if (Status s = insert_command_row(guard, command_id, fingerprint, format_json_text(reply)); !s) {
    return s.take_error();
  }
  // Only a successful commit makes the transfer change and the command row visible together. Any
  // earlier return leaves neither of them written.
  if (Status s = transaction.commit(); !s) return s.take_error();
  return reply;
}

}  // namespace tessel
