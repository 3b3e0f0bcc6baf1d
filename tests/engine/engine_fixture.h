// Shared test fixture of the engine's tests: a temporary state root, an
// engine opened on it with the test configuration (through open_engine) or a
// production one (through make_engine, which skips the configuration check),
// a clock the test moves, and small builders of media and stored rows.
#ifndef TESSEL_TESTS_ENGINE_ENGINE_FIXTURE_H_
#define TESSEL_TESTS_ENGINE_ENGINE_FIXTURE_H_

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/clock.h"
#include "desktop/config.h"
#include "desktop/file_metadata.h"
#include "desktop/uuid.h"
#include "desktop/volumes.h"
#include "engine/copy.h"
#include "engine/engine.h"
#include "engine/records.h"

namespace tessel::testing {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    path_ = base / ("tessel-test-" + new_uuid_v4());
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The test environment in local mode, pointing at a closed local port.
inline Config test_config() {
  return Config{std::string(kTestEnvironment), "http://127.0.0.1:9", "http://127.0.0.1:9", true};
}

// The production environment, but pointing at `api_url` (make_engine does not
// check it).
inline Config production_config(const std::string& api_url = "http://127.0.0.1:9") {
  return Config{std::string(kProductionEnvironment), api_url, api_url, true};
}

inline std::string test_credential() {
  return std::string(32, 'k');
}

// A clock that reads what the test set: Unix seconds, negative before 1970.
class ManualClock {
 public:
  explicit ManualClock(int64_t seconds = 1'700'000'000)
      : seconds_(std::make_shared<std::atomic<int64_t>>(seconds)) {}
  void set(int64_t seconds) { seconds_->store(seconds); }
  void advance(int64_t seconds) { seconds_->fetch_add(seconds); }
  Clock clock() const {
    return [seconds = seconds_] { return WallTime(std::chrono::seconds(seconds->load())); };
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> seconds_;
};

// Opens a test engine (open_engine) on `root` with the manual clock.
inline std::shared_ptr<Engine> open_test_engine(const std::filesystem::path& root,
                                                const ManualClock& clock) {
  EngineSeams seams;
  seams.clock = clock.clock();
  Result<std::shared_ptr<Engine>> engine =
      open_engine(root, test_config(), test_credential(), std::move(seams));
  EXPECT_TRUE(engine.ok()) << engine.error();
  return engine.ok() ? *engine : nullptr;
}

// Makes a production engine (make_engine) on `root` with the manual clock.
inline std::shared_ptr<Engine> make_production_engine(
    const std::filesystem::path& root, const ManualClock& clock,
    const std::string& api_url = "http://127.0.0.1:9") {
  EngineSeams seams;
  seams.clock = clock.clock();
  Result<std::shared_ptr<Engine>> engine =
      make_engine(root, production_config(api_url), test_credential(), std::move(seams));
  EXPECT_TRUE(engine.ok()) << engine.error();
  return engine.ok() ? *engine : nullptr;
}

// Bytes that differ from one offset to the next, so a shifted or cut copy shows.
inline std::string pattern(size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The medium a listing makes of an existing file: a new id, its size, its
// canonical path and its last-write time.
inline Media media_of_file(const std::filesystem::path& path, const std::string& name) {
  Result<FileMetadata> metadata = read_file_metadata(path, /*follow_links=*/true);
  EXPECT_TRUE(metadata) << path;
  Media media;
  media.id = new_uuid_v4();
  media.name = name;
  media.size = metadata ? metadata->size : 0;
  media.source = path_record_text(std::filesystem::canonical(path));
  media.modified = metadata ? read_modified_millis(*metadata) : 0;
  return media;
}

// A listed medium as the bridge makes it: a new id, nothing copied yet.
inline Media make_media(const std::string& name, uint64_t size) {
  Media media;
  media.id = new_uuid_v4();
  media.name = name;
  media.size = size;
  media.source = "/media/card/DCIM/" + name;
  media.modified = 1'700'000'000'000ULL;
  return media;
}

// `count` media of `size` bytes each, named CLIP0000.MP4, CLIP0001.MP4, ...
inline std::vector<Media> make_media_list(size_t count, uint64_t size = 1000) {
  std::vector<Media> media;
  media.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "CLIP%04zu.MP4", i);
    media.push_back(make_media(name, size));
  }
  return media;
}

// A transfer as creation makes it, with the given media.
inline Transfer make_transfer(std::vector<Media> media,
                              std::optional<std::string> flight_id = std::nullopt) {
  Transfer transfer;
  transfer.id = new_uuid_v4();
  transfer.flightId = std::move(flight_id);
  transfer.manifestRequestId = new_uuid_v4();
  transfer.status = std::string(status::kPreparing);
  for (const Media& m : media) transfer.totalBytes += m.size;
  transfer.files = std::move(media);
  transfer.createdAt = 1'700'000'000;
  return transfer;
}

// Stores a row of table transfers as it is given, record text included.
inline Status insert_transfer_row_text(Engine& engine, const std::string& id,
                                       const std::string& record,
                                       const std::string& command_id = new_uuid_v4(),
                                       const std::string& fingerprint = std::string(64, '0')) {
  Queue::Guard guard = engine.queue.lock();
  Result<sqlite3_stmt*> statement = guard.statement("INSERT INTO transfers VALUES(?,?,?,?)");
  if (!statement) return statement.take_error();
  sqlite3_stmt* s = *statement;
  sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, command_id.data(), static_cast<int>(command_id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 3, fingerprint.data(), static_cast<int>(fingerprint.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 4, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return Error{sqlite3_errmsg(guard.db())};
  return ok_status();
}

// The stored transfer, or an empty one after a failure the test reports.
inline Transfer loaded_transfer(Engine& engine, const std::string& id) {
  Result<Transfer> transfer = load_transfer(engine, id);
  EXPECT_TRUE(transfer.ok()) << transfer.error();
  return transfer.ok() ? *transfer : Transfer{};
}

// Stores `transfer` under its id, written by serialize_transfer.
inline Status insert_transfer(Engine& engine, const Transfer& transfer) {
  Result<std::string> text = serialize_transfer(transfer);
  if (!text) return text.take_error();
  return insert_transfer_row_text(engine, transfer.id, *text);
}

// The stored record text of a transfer, exactly as the database holds it.
inline std::string stored_record_text(Engine& engine, const std::string& id) {
  Queue::Guard guard = engine.queue.lock();
  Result<sqlite3_stmt*> statement = guard.statement("SELECT record FROM transfers WHERE id=?");
  if (!statement) return "<" + statement.error() + ">";
  sqlite3_stmt* s = *statement;
  sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  std::string text = "<no row>";
  if (sqlite3_step(s) == SQLITE_ROW) {
    text.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                static_cast<size_t>(sqlite3_column_bytes(s, 0)));
  }
  sqlite3_reset(s);
  return text;
}

// The number of rows of `table` ("transfers", "commands" or "pairing").
inline int64_t count_rows(Engine& engine, const std::string& table) {
  Queue::Guard guard = engine.queue.lock();
  Result<sqlite3_stmt*> statement = guard.statement("SELECT COUNT(*) FROM " + table);
  if (!statement) return -1;
  int64_t count = -1;
  if (sqlite3_step(*statement) == SQLITE_ROW) count = sqlite3_column_int64(*statement, 0);
  sqlite3_reset(*statement);
  return count;
}

// A test with a temporary state root and a test engine opened on it.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_test_engine(root(), clock_);
    ASSERT_NE(engine_, nullptr);
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  Engine& engine() { return *engine_; }

  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace tessel::testing

#endif  // TESSEL_TESTS_ENGINE_ENGINE_FIXTURE_H_
