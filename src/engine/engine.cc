#include "engine/engine.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "desktop/private_files.h"
#include "desktop/volumes.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

constexpr char kInterrupted[] = "interrupted";
constexpr char kShortCredential[] = "Credential de test invalide";
constexpr size_t kMinCredentialBytes = 32;

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

Error database_error(sqlite3* db) {
  return Error{sqlite3_errmsg(db)};
}

// A broken invariant: fatal, as the Conventions require.
[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "tessel: broken invariant: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// The stored text of one transfer, read under the lock the guard holds.
Result<std::string> read_record_text_row(Queue::Guard& guard, std::string_view transfer_id) {
  Result<sqlite3_stmt*> statement = guard.statement("SELECT record FROM transfers WHERE id=?");
  if (!statement) return statement.take_error();
  sqlite3_stmt* s = *statement;
  bind_text(s, 1, transfer_id);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return Error{std::string(kQueryReturnedNoRows)};
  if (rc != SQLITE_ROW) return database_error(guard.db());
  std::string text(column_text(s, 0));
  sqlite3_reset(s);
  return text;
}

// Opens "queue.sqlite3" with the connection settings and runs the schema.
Result<sqlite3*> open_queue_database(const fs::path& file) {
  sqlite3* db = nullptr;
  // SQLite takes file names in UTF-8 on Windows, as bytes elsewhere.
  const std::string name = path_record_text(file);
  int rc = sqlite3_open_v2(name.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    Error error{db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::string schema(kQueueSchema);
  char* message = nullptr;
  rc = sqlite3_exec(db, schema.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error{message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    sqlite3_close_v2(db);
    return error;
  }
  return db;
}

}  // namespace

// Where the connection stands: the count of rows it has changed (rolled-back
// changes included) and SQLite's data version, which moves when another
// connection commits a change to the file.
struct QueueVersion {
  int64_t changes = 0;
  int64_t data_version = 0;
  bool operator==(const QueueVersion&) const = default;
};

// The record of one transfer as update_transfer or check_interrupted last
// read or wrote it, with a version of the queue at which the row held that
// text. Every change of a row through this connection moves the count of
// changes and every commit of another connection moves the data version, so
// while the version stands where it stood the stored text is the text this
// record was read from or written as: reading and parsing it again would give
// this same record (the writer is deterministic and reads back what it
// writes). A read takes the version before the row (a commit in between only
// makes the kept version older than the text, and the next look reads the row
// again); a write takes it inside the write's transaction, where no other
// connection can commit. A check for a pause therefore costs the same
// whatever the size of the record, and a change of a large record skips its
// parse.
struct CachedRecord {
  std::string id;
  QueueVersion version;
  Transfer record;
};

namespace {

Result<QueueVersion> queue_version(Queue::Guard& guard) {
  Result<sqlite3_stmt*> statement = guard.statement("PRAGMA data_version");
  if (!statement) return statement.take_error();
  if (sqlite3_step(*statement) != SQLITE_ROW) return database_error(guard.db());
  QueueVersion version{sqlite3_total_changes64(guard.db()), sqlite3_column_int64(*statement, 0)};
  sqlite3_reset(*statement);
  return version;
}

// The current record of a transfer, under the lock the guard holds: the kept
// one while the queue has not changed since, otherwise read from its row (and
// then kept). Failures are those of read_transfer_row.
Result<Transfer*> current_record(Queue::Guard& guard, std::string_view transfer_id) {
  std::unique_ptr<CachedRecord>& cached = guard.cached_record();
  Result<QueueVersion> version = queue_version(guard);
  if (!version) return version.take_error();
  if (cached && cached->id == transfer_id && cached->version == *version) return &cached->record;
  cached.reset();
  Result<Transfer> read = read_transfer_row(guard, transfer_id);
  if (!read) return read.take_error();
  cached.reset(new CachedRecord{std::string(transfer_id), *version, std::move(*read)});
  return &cached->record;
}

}  // namespace

Queue::~Queue() {
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  statements_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Queue::Guard Queue::lock() {
  return Guard(*this);
}

Queue::Guard::~Guard() {
  if (!lock_.owns_lock()) return;
  for (sqlite3_stmt* statement : used_) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::string column_text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  int bytes = sqlite3_column_bytes(statement, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
}

Result<bool> Queue::Guard::step(std::string_view sql,
                                std::initializer_list<std::string_view> texts) {
  Result<sqlite3_stmt*> statement = this->statement(sql);
  if (!statement) return statement.take_error();
  int index = 0;
  for (std::string_view text : texts) bind_text(*statement, ++index, text);
  int rc = sqlite3_step(*statement);
  Result<bool> result = rc == SQLITE_ROW;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) result = database_error(queue_->db_);
  sqlite3_reset(*statement);
  return result;
}

Result<sqlite3_stmt*> Queue::Guard::statement(std::string_view sql) {
  auto& statements = queue_->statements_;
  auto it = statements.find(sql);
  if (it != statements.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    if (std::find(used_.begin(), used_.end(), it->second) == used_.end()) {
      used_.push_back(it->second);
    }
    return it->second;
  }
  sqlite3_stmt* prepared = nullptr;
  int rc = sqlite3_prepare_v3(queue_->db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(prepared);
    return database_error(queue_->db_);
  }
  if (prepared == nullptr) return Error{"not an SQL statement"};
  statements.emplace(std::string(sql), prepared);
  used_.push_back(prepared);
  return prepared;
}

Transaction::~Transaction() {
  if (open_) (void)guard_.step("ROLLBACK", {});
}

Status Transaction::begin(Kind kind) {
  Result<bool> begun =
      guard_.step(kind == Kind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED", {});
  if (!begun) return begun.take_error();
  open_ = true;
  return ok_status();
}

Status Transaction::commit() {
  if (Result<bool> committed = guard_.step("COMMIT", {}); !committed) {
    // A failed COMMIT may leave the transaction open; the destructor rolls
    // it back, which does nothing when SQLite already did.
    open_ = sqlite3_get_autocommit(guard_.db()) == 0;
    return committed.take_error();
  }
  open_ = false;
  return ok_status();
}

bool is_guarded_status(std::string_view status) {
  return status == status::kPaused || status == status::kAbandoned;
}

Result<std::shared_ptr<Engine>> open_engine(const fs::path& state_root, const Config& config,
                                            std::string credential, EngineSeams seams) {
  if (Status s = validate_config(config); !s) return s.take_error();
  if (credential.size() < kMinCredentialBytes) return Error{kShortCredential};
  return make_engine(state_root, config, std::move(credential), std::move(seams));
}

Result<std::shared_ptr<Engine>> make_engine(const fs::path& state_root, const Config& config,
                                            std::string credential, EngineSeams seams) {
  // The cache holds the passengers' photos and videos: of this user alone,
  // also when an earlier run left it open to others.
  if (Status s = create_private_folders(state_root / "cache"); !s) return s.take_error();
  if (Status s = restrict_to_owner(state_root / "cache"); !s) return s.take_error();
  // Created private before SQLite opens it; SQLite gives the journal files
  // ("-wal", "-shm") the database file's mode. When it cannot be created
  // here, SQLite's open fails too and reports why in its own words. A queue
  // an earlier version left open to others (the harness's root is its
  // caller's, not tightened as the agent's state folder is) is made private,
  // the database file first so that journal files made from now on are too.
  fs::path queue_path = state_root / "queue.sqlite3";
  (void)create_private_file(queue_path);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path path = queue_path;
    path += suffix;
    if (Status s = make_file_private(path); !s) return s.take_error();
  }

  auto engine = std::make_shared<Engine>();
  engine->state_root = state_root;
  engine->config = config;
  engine->credential = std::move(credential);
  engine->seams = std::move(seams);

  Result<sqlite3*> db = open_queue_database(queue_path);
  if (!db) return db.take_error();
  // From here the engine owns the connection and closes it on every path.
  engine->queue.db_ = *db;

  Result<std::unique_ptr<HttpClient>> client = HttpClient::create();
  if (!client) return client.take_error();
  engine->client = std::move(*client);
  return engine;
}

Result<Transfer> read_transfer_row(Queue::Guard& guard, std::string_view transfer_id) {
  Result<std::string> text = read_record_text_row(guard, transfer_id);
  if (!text) return text.take_error();
  return deserialize_transfer(*text);
}

Status write_transfer_row(Queue::Guard& guard, const Transfer& transfer) {
  return write_transfer_row(guard, transfer, transfer.id);
}

Status write_transfer_row(Queue::Guard& guard, const Transfer& transfer,
                          std::string_view transfer_id) {
  Result<std::string> text = serialize_transfer(transfer);
  if (!text) return text.take_error();
  Result<sqlite3_stmt*> statement = guard.statement("UPDATE transfers SET record=? WHERE id=?");
  if (!statement) return statement.take_error();
  sqlite3_stmt* s = *statement;
  sqlite3_bind_text64(s, 1, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
  bind_text(s, 2, transfer_id);
  int rc = sqlite3_step(s);
  // The text is bound without a copy: unbind it before it goes.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) return database_error(guard.db());
  return ok_status();
}

Result<Transfer> load_transfer(Engine& engine, std::string_view transfer_id) {
  Result<std::string> text = [&] {
    Queue::Guard guard = engine.queue.lock();
    return read_record_text_row(guard, transfer_id);
  }();
  // The text is read as a record once the lock is released.
  if (!text) return text.take_error();
  return deserialize_transfer(*text);
}

Result<std::vector<Transfer>> list_transfers(Engine& engine) {
  // Every record text, one after the other in one buffer, and where each ends.
  std::string texts;
  std::vector<size_t> ends;
  {
    Queue::Guard guard = engine.queue.lock();
    Result<sqlite3_stmt*> statement =
        guard.statement("SELECT record FROM transfers ORDER BY rowid");
    if (!statement) return statement.take_error();
    sqlite3_stmt* s = *statement;
    while (true) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return database_error(guard.db());
      texts.append(column_text(s, 0));
      ends.push_back(texts.size());
    }
  }
  // The texts are read as records once the lock is released; the first that
  // cannot be read fails the whole list.
  std::vector<Transfer> transfers;
  transfers.reserve(ends.size());
  size_t begin = 0;
  for (size_t end : ends) {
    std::string_view text(texts.data() + begin, end - begin);
    begin = end;
    Result<Transfer> transfer = deserialize_transfer(text);
    if (!transfer) return transfer.take_error();
    transfers.push_back(std::move(*transfer));
  }
  return transfers;
}

Status check_interrupted(Engine& engine, std::string_view transfer_id) {
  Queue::Guard guard = engine.queue.lock();
  Result<Transfer*> transfer = current_record(guard, transfer_id);
  if (!transfer) return transfer.take_error();
  if (is_guarded_status((*transfer)->status)) return Error{kInterrupted};
  return ok_status();
}

Status update_transfer(Engine& engine, std::string_view transfer_id,
                       const std::function<void(Transfer&)>& change) {
  Queue::Guard guard = engine.queue.lock();
  // The read, the write and the read of the version are one write
  // transaction: no other connection commits between them, so the version
  // kept with the record is that of the text the record was written as. (Its
  // data version does not move at this connection's own commit.)
  Transaction transaction(guard);
  Status written = [&]() -> Status {
    if (Status s = transaction.begin(Transaction::Kind::kImmediate); !s) return s;
    Result<Transfer*> transfer = current_record(guard, transfer_id);
    if (!transfer) return transfer.take_error();
    change(**transfer);
    if (Status s = write_transfer_row(guard, **transfer, transfer_id); !s) return s;
    if (engine.seams.after_record_write) engine.seams.after_record_write();
    Result<QueueVersion> version = queue_version(guard);
    if (!version) return version.take_error();
    if (Status s = transaction.commit(); !s) return s;
    guard.cached_record()->version = *version;
    return ok_status();
  }();
  // The kept record may hold a change that the row does not: drop it.
  if (!written) guard.cached_record().reset();
  return written;
}

TransferChange status_change(std::string_view status, uint64_t progress) {
  return [status = std::string(status), progress](Transfer& t) {
    if (is_guarded_status(t.status)) return;
    t.status = status;
    if (status == status::kUploading || status == status::kVerifying) {
      t.uploadedBytes = std::min(t.totalBytes, std::max(t.uploadedBytes, progress));
    } else if (status == status::kCopying) {
      t.copiedBytes = std::min(t.totalBytes, std::max(t.copiedBytes, progress));
    }
    t.error.clear();
  };
}

TransferChange media_copied_change(size_t index, std::string sha256, uint64_t copy_ms,
                                   uint64_t verify_ms) {
  return [index, sha256 = std::move(sha256), copy_ms, verify_ms](Transfer& t) {
    if (index >= t.files.size()) broken_invariant("mark_media_copied: index outside files");
    Media& media = t.files[index];
    media.sha256 = sha256;
    media.copied = true;
    media.copyMs = copy_ms;
    media.verifyMs = verify_ms;
  };
}

TransferChange media_verified_change(size_t index) {
  return [index](Transfer& t) {
    if (index >= t.files.size()) broken_invariant("mark_media_verified: index outside files");
    t.files[index].verified = true;
  };
}

Status set_transfer_status(Engine& engine, std::string_view transfer_id, std::string_view status,
                           uint64_t progress) {
  return update_transfer(engine, transfer_id, status_change(status, progress));
}

Status mark_transfer_completed(Engine& engine, std::string_view transfer_id) {
  const uint64_t now = engine.now();
  return update_transfer(engine, transfer_id, [&](Transfer& t) {
    if (is_guarded_status(t.status)) return;
    t.status = std::string(status::kCompleted);
    t.doneBytes = t.totalBytes;
    t.completedAt = now;
    t.error.clear();
  });
}

Status mark_media_copied(Engine& engine, std::string_view transfer_id, size_t index,
                         const std::string& sha256, uint64_t copy_ms, uint64_t verify_ms) {
  return update_transfer(engine, transfer_id,
                         media_copied_change(index, sha256, copy_ms, verify_ms));
}

Status mark_all_copied(Engine& engine, std::string_view transfer_id) {
  return update_transfer(engine, transfer_id, [](Transfer& t) { t.copiedBytes = t.totalBytes; });
}

Status mark_media_verified(Engine& engine, std::string_view transfer_id, size_t index) {
  return update_transfer(engine, transfer_id, media_verified_change(index));
}

Status mark_cache_cleaned(Engine& engine, std::string_view transfer_id) {
  return update_transfer(engine, transfer_id, [](Transfer& t) {
    t.cacheCleaned = true;
    t.cleanupRetryAt = 0;
  });
}

Status schedule_cleanup_retry(Engine& engine, std::string_view transfer_id) {
  const uint64_t now = engine.now();
  return update_transfer(engine, transfer_id, [&](Transfer& t) { t.cleanupRetryAt = now + 60; });
}

}  // namespace tessel
