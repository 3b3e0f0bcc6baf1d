// The Engine: state folder, configuration, credential, HTTP client and the
// queue database behind the queue lock, shared by every subsystem.
#ifndef TESSEL_ENGINE_ENGINE_H_
#define TESSEL_ENGINE_ENGINE_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/clock.h"
#include "desktop/config.h"
#include "desktop/result.h"
#include "engine/http_client.h"
#include "engine/records.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessel {

// The database layer's error for a query that found no row. Every "missing
// row" failure of the store and of the commands is this one text.
inline constexpr std::string_view kQueryReturnedNoRows = "Query returned no rows";

// The schema batch run at every opening of the queue: five statements, each
// separated from the next by one blank (372 bytes).
inline constexpr std::string_view kQueueSchema =
    "PRAGMA journal_mode=WAL; "
    "PRAGMA synchronous=FULL; "
    "CREATE TABLE IF NOT EXISTS transfers(id TEXT PRIMARY KEY,command_id TEXT UNIQUE NOT "
    "NULL,fingerprint TEXT NOT NULL,record TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS commands(id TEXT PRIMARY KEY,fingerprint TEXT NOT NULL,result "
    "TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS pairing(hash TEXT PRIMARY KEY,origin TEXT NOT NULL);";

// What the engine reads from the system, passed in so tests can stand in for
// it. The programs use the defaults.
struct EngineSeams {
  Clock clock = system_clock();
  // Free bytes of the volume that holds a path; empty means read_free_space.
  std::function<Result<uint64_t>(const std::filesystem::path&)> free_space;
  // Called by the copy phase before each read of a source (medium index and
  // the offset about to be read); tests use it to change the source between
  // reads. Empty in the programs.
  std::function<void(size_t index, uint64_t offset)> before_source_read;
  // Consulted by the copy phase right before each read of a source; true makes
  // that read fail as it does when a card is pulled. Empty in the programs.
  std::function<bool(size_t index, uint64_t offset)> fail_source_read;
  // Called by update_transfer between its write of the record and its read
  // of the queue's version; tests use it to write from another connection at
  // that moment. Empty in the programs.
  std::function<void()> after_record_write;
  // Called by the copy phase once a medium's copy is flushed and its source
  // checked again, right before the copy is read back (medium index and the
  // path of the copy); tests use it to alter the copy or to hold its check.
  // Empty in the programs.
  std::function<void(size_t index, const std::filesystem::path& copy)> before_read_back;
  // Consulted by the copy phase right before it starts each helper thread;
  // true makes that start fail as it does when the process has no threads
  // left (EAGAIN). Empty in the programs.
  std::function<bool()> fail_thread_start;
};

struct CachedRecord;

// The one connection to "queue.sqlite3", reachable only through a QueueGuard.
class Queue {
 public:
  Queue() = default;
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  class Guard;
  // Takes the queue lock; it is released when the guard goes.
  Guard lock();

 private:
  friend class Guard;
  friend Result<std::shared_ptr<struct Engine>> make_engine(const std::filesystem::path&,
                                                            const Config&, std::string,
                                                            EngineSeams);
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
  // The record that the store last read or wrote, kept read (see engine.cc).
  std::unique_ptr<CachedRecord> cached_;
};

class Queue::Guard {
 public:
  explicit Guard(Queue& queue) : queue_(&queue), lock_(queue.mutex_) {}
  // Resets every statement handed out through this guard (so none keeps a
  // read open), then releases the lock.
  ~Guard();
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) = delete;
  sqlite3* db() const { return queue_->db_; }
  // A prepared statement for `sql`, kept with the connection and reset for
  // reuse; its bindings are cleared. Fails with the database's text.
  Result<sqlite3_stmt*> statement(std::string_view sql);
  // Runs `sql` once with `texts` bound in order: true when it gave a row,
  // false when it finished without one. Fails with the database's text.
  Result<bool> step(std::string_view sql, std::initializer_list<std::string_view> texts);
  // The record kept read by the store; only engine.cc looks inside.
  std::unique_ptr<CachedRecord>& cached_record() const { return queue_->cached_; }

 private:
  Queue* queue_;
  std::unique_lock<std::mutex> lock_;
  std::vector<sqlite3_stmt*> used_;
};

// A transaction on the connection the guard holds; rolled back when it goes
// without a successful commit.
class Transaction {
 public:
  enum class Kind {
    // "BEGIN DEFERRED": reads from the first statement, and writes from the
    // first write on.
    kDeferred,
    // "BEGIN IMMEDIATE": takes the database's write lock at once (waiting for
    // another connection's up to the busy time-out), so no other connection
    // commits anything until this transaction ends.
    kImmediate,
  };

  explicit Transaction(Queue::Guard& guard) : guard_(guard) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Fails with the database's text.
  Status begin(Kind kind = Kind::kDeferred);
  // "COMMIT"; fails with the database's text, and the transaction then rolls
  // back when it goes.
  Status commit();

 private:
  Queue::Guard& guard_;
  bool open_ = false;
};

struct Engine {
  std::filesystem::path state_root;
  Config config;
  std::string credential;
  std::unique_ptr<HttpClient> client;
  Queue queue;
  EngineSeams seams;

  std::filesystem::path cache_root() const { return state_root / "cache"; }
  uint64_t now() const { return read_unix_seconds(seams.clock); }
};

// Validates the configuration and the credential, then make_engine.
Result<std::shared_ptr<Engine>> open_engine(const std::filesystem::path& state_root,
                                            const Config& config, std::string credential,
                                            EngineSeams seams = {});
// Creates "cache", opens the queue with its schema and builds the client,
// without checking the configuration (tests point it at local services).
Result<std::shared_ptr<Engine>> make_engine(const std::filesystem::path& state_root,
                                            const Config& config, std::string credential,
                                            EngineSeams seams = {});

// The record store. Every change is one read-modify-write under the queue lock.
Result<Transfer> load_transfer(Engine& engine, std::string_view transfer_id);
Result<std::vector<Transfer>> list_transfers(Engine& engine);
// "interrupted" when the transfer is paused or abandoned.
Status check_interrupted(Engine& engine, std::string_view transfer_id);
Status update_transfer(Engine& engine, std::string_view transfer_id,
                       const std::function<void(Transfer&)>& change);

// The changes behind the mutators below, for code that applies several of
// them in one update_transfer (see UpdateGroup).
using TransferChange = std::function<void(Transfer&)>;
TransferChange status_change(std::string_view status, uint64_t progress);
TransferChange media_copied_change(size_t index, std::string sha256, uint64_t copy_ms,
                                   uint64_t verify_ms);
TransferChange media_verified_change(size_t index);

Status set_transfer_status(Engine& engine, std::string_view transfer_id, std::string_view status,
                           uint64_t progress);
Status mark_transfer_completed(Engine& engine, std::string_view transfer_id);
Status mark_media_copied(Engine& engine, std::string_view transfer_id, size_t index,
                         const std::string& sha256, uint64_t copy_ms, uint64_t verify_ms);
Status mark_all_copied(Engine& engine, std::string_view transfer_id);
Status mark_media_verified(Engine& engine, std::string_view transfer_id, size_t index);
Status mark_cache_cleaned(Engine& engine, std::string_view transfer_id);
Status schedule_cleanup_retry(Engine& engine, std::string_view transfer_id);

// Binds `text` (copied) to parameter `index`, counted from 1.
void bind_text(sqlite3_stmt* statement, int index, std::string_view text);
// The text of a column of the current row ("" for NULL).
std::string column_text(sqlite3_stmt* statement, int column);

// True for "paused" and "abandoned", which the guarded mutators leave alone.
bool is_guarded_status(std::string_view status);

// Row helpers for code that already holds the queue lock (transactions of
// the transfer commands and the source media deletion). read: "SELECT record FROM transfers WHERE
// id=?" and the Transfer reader (kQueryReturnedNoRows when no row matches). write:
// serialize_transfer and "UPDATE transfers SET record=? WHERE id=?" under
// `transfer_id` (the record's own id when not given).
Result<Transfer> read_transfer_row(Queue::Guard& guard, std::string_view transfer_id);
Status write_transfer_row(Queue::Guard& guard, const Transfer& transfer);
Status write_transfer_row(Queue::Guard& guard, const Transfer& transfer,
                          std::string_view transfer_id);

}  // namespace tessel

#endif  // TESSEL_ENGINE_ENGINE_H_
