// The Engine: state folder, configuration, credential, HTTP client and the
// queue database behind the queue lock, shared by every subsystem.
#ifndef TESSEL_ENGINE_ENGINE_H_
#define TESSEL_ENGINE_ENGINE_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/clock.h"
#include "desktop/config.h"
#include "desktop/result.h"
#include "engine/http_client.h"
#include "engine/records.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessel {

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
};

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
};

class Queue::Guard {
 public:
  explicit Guard(Queue& queue) : queue_(&queue), lock_(queue.mutex_) {}
  sqlite3* db() const { return queue_->db_; }
  // A prepared statement for `sql`, kept with the connection and reset for
  // reuse; its bindings are cleared. Fails with the database's text.
  Result<sqlite3_stmt*> statement(std::string_view sql);

 private:
  Queue* queue_;
  std::unique_lock<std::mutex> lock_;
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

Status set_transfer_status(Engine& engine, std::string_view transfer_id, std::string_view status,
                           uint64_t progress);
Status mark_transfer_completed(Engine& engine, std::string_view transfer_id);
Status mark_media_copied(Engine& engine, std::string_view transfer_id, size_t index,
                         const std::string& sha256, uint64_t copy_ms, uint64_t verify_ms);
Status mark_all_copied(Engine& engine, std::string_view transfer_id);
Status mark_media_verified(Engine& engine, std::string_view transfer_id, size_t index);
Status mark_cache_cleaned(Engine& engine, std::string_view transfer_id);
Status schedule_cleanup_retry(Engine& engine, std::string_view transfer_id);

// True for "paused" and "abandoned", which the guarded mutators leave alone.
bool is_guarded_status(std::string_view status);

}  // namespace tessel

#endif  // TESSEL_ENGINE_ENGINE_H_
