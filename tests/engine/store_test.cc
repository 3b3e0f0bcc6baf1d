// Opening the engine, the queue database and the record store.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/build_settings.h"
#include "engine/commands.h"
#include "engine/engine.h"
#include "engine/update_group.h"
#include "engine_fixture.h"
#include "fake_service.h"
#ifndef _WIN32
#include "../desktop/private_modes.h"
#endif

namespace tessel {
namespace {

using testing::count_rows;
using testing::EngineTest;
using testing::insert_transfer;
using testing::insert_transfer_row_text;
using testing::make_media_list;
using testing::make_transfer;
using testing::ManualClock;
using testing::stored_record_text;
using testing::TempDir;
using testing::test_config;
using testing::test_credential;

// Uses the production environment, with the production web origin in both address fields and local
// off. Together with test_config() it forms the pair the credential check runs over.
Config real_production_config() {
  return Config{std::string(kProductionEnvironment), std::string(production_web_origin()),
                std::string(production_web_origin()), false};
}

// One text column of the first row of `sql` run on the engine's connection.
std::string query_text(Engine& engine, const std::string& sql) {
  // Holds the queue lock for the whole read. The statement comes from the guard's per-connection
  // cache, so it is not finalized here. Failures return as text in angle brackets, so an EXPECT_EQ
  // on the result prints them instead of aborting.
  Queue::Guard guard = engine.queue.lock();
  Result<sqlite3_stmt*> statement = guard.statement(sql);
  if (!statement) return "<" + statement.error() + ">";
  if (sqlite3_step(*statement) != SQLITE_ROW) return "<no row>";
  const unsigned char* text = sqlite3_column_text(*statement, 0);
  // SQL NULL gives a null pointer from sqlite3_column_text, shown as "<null>".
  return text ? reinterpret_cast<const char*>(text) : "<null>";
}

// Inserts a new transfer of `media` items of `size` bytes each; the defaults give 3 × 1000 = 3000
// bytes in all. The record is returned as built, so it can be compared with what load_transfer
// reads back.
Transfer stored_transfer(Engine& engine, size_t media = 3, uint64_t size = 1000) {
  Transfer t = make_transfer(make_media_list(media, size));
  Status s = insert_transfer(engine, t);
  EXPECT_TRUE(s.ok()) << s.error();
  return t;
}

Transfer must_load(Engine& engine, const std::string& id) {
  Result<Transfer> t = load_transfer(engine, id);
  EXPECT_TRUE(t.ok()) << t.error();
  // On failure the EXPECT records the error and an empty Transfer is returned, so the caller's own
  // checks fail instead of the test stopping here.
  return t.ok() ? *t : Transfer{};
}

// A second connection to the engine's queue file, as another process opens it.
sqlite3* other_connection(Engine& engine) {
  sqlite3* db = nullptr;
  // Opened with plain sqlite3_open and no busy time-out, so a write that finds the lock taken
  // returns SQLITE_BUSY at once. ACommitDuringAnUpdateIsNeverHidden relies on this. The caller
  // closes the connection.
  EXPECT_EQ(sqlite3_open(path_record_text(engine.state_root / "queue.sqlite3").c_str(), &db),
            SQLITE_OK);
  return db;
}

// "UPDATE transfers SET record=? WHERE id=?" on `db`, bound to `record`.
sqlite3_stmt* record_write(sqlite3* db, const Transfer& record) {
  // Serializes with the engine's own serializer, so the row holds text that load_transfer can
  // read.
  Result<std::string> text = serialize_transfer(record);
  EXPECT_TRUE(text.ok());
  sqlite3_stmt* update = nullptr;
  EXPECT_EQ(
      sqlite3_prepare_v2(db, "UPDATE transfers SET record=? WHERE id=?", -1, &update, nullptr),
      SQLITE_OK);
  // SQLITE_TRANSIENT makes SQLite copy both strings, which is needed because `text` is destroyed
  // on return. The statement is bound but not stepped, so the caller chooses the moment of the
  // write and finalizes it afterwards.
  sqlite3_bind_text(update, 1, text.ok() ? text->c_str() : "", -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(update, 2, record.id.c_str(), -1, SQLITE_TRANSIENT);
  return update;
}

// -------------------------------------------------------------------------
// Opening

TEST(EngineOpen, SchemaBatchIsFiveStatementsOf372Bytes) {
  // Pins the exact schema text and its length, so any edit to kQueueSchema, even to spacing, shows
  // here.
  EXPECT_EQ(kQueueSchema.size(), 372u);
  EXPECT_EQ(kQueueSchema,
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
            "CREATE TABLE IF NOT EXISTS transfers(id TEXT PRIMARY KEY,command_id TEXT UNIQUE NOT "
            "NULL,fingerprint TEXT NOT NULL,record TEXT NOT NULL); "
            "CREATE TABLE IF NOT EXISTS commands(id TEXT PRIMARY KEY,fingerprint TEXT NOT "
            "NULL,result TEXT NOT NULL); "
            "CREATE TABLE IF NOT EXISTS pairing(hash TEXT PRIMARY KEY,origin TEXT NOT NULL);");
}

// A 31-byte credential is refused in both environments before anything is created on disk. 32
// bytes is the shortest accepted, and the engine then holds the credential, the config and an HTTP
// client.
TEST(EngineOpen, CredentialOfAtLeast32Bytes) {
  for (const Config& config : {test_config(), real_production_config()}) {
    SCOPED_TRACE(config.environment);
    TempDir dir;
    Result<std::shared_ptr<Engine>> short_one =
        open_engine(dir.path() / "short", config, std::string(31, 'k'));
    ASSERT_FALSE(short_one.ok());
    EXPECT_EQ(short_one.error(), "Credential de test invalide");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "short"));

    Result<std::shared_ptr<Engine>> ok =
        open_engine(dir.path() / "ok", config, std::string(32, 'k'));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ((*ok)->credential, std::string(32, 'k'));
    EXPECT_EQ((*ok)->config, config);
    EXPECT_NE((*ok)->client, nullptr);
  }
}

TEST(EngineOpen, ConfigurationIsCheckedFirst) {
  TempDir dir;
  Config bad = test_config();
  bad.environment = "novatrail-other";
  // The credential here is also too short, yet the environment error is the one reported, and no
  // folder is made.
  Result<std::shared_ptr<Engine>> engine = open_engine(dir.path() / "x", bad, "short");
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error(), "Environnement inconnu");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));

  // make_engine does not look at the configuration.
  Result<std::shared_ptr<Engine>> made = make_engine(dir.path() / "y", bad, "short");
  // It also accepts the short credential, so make_engine skips both checks that open_engine makes.
  EXPECT_TRUE(made.ok()) << made.error();
}

TEST(EngineOpen, CreatesTheStateFolderWithCacheAndQueue) {
  TempDir dir;
  // Missing parent folders "a" and "b" are created as well.
  std::filesystem::path root = dir.path() / "a" / "b" / "state";
  Result<std::shared_ptr<Engine>> engine = open_engine(root, test_config(), test_credential());
  ASSERT_TRUE(engine.ok()) << engine.error();
  EXPECT_TRUE(std::filesystem::is_directory(root / "cache"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "queue.sqlite3"));
  EXPECT_EQ((*engine)->state_root, root);
  // The cache folder is always state_root/"cache".
  EXPECT_EQ((*engine)->cache_root(), root / "cache");
}

#ifndef _WIN32
// The state is of the user alone whatever the umask: the folders that
// opening creates, the queue and its journal files. A cache that an earlier
// run left open to others is closed to them, with nothing inside touched;
// the state root itself is the caller's (the harness's root).
TEST(EngineOpen, StateIsTheUsersAloneWhateverTheUmask) {
  namespace fs = std::filesystem;
  using testing::mode_of;
  // With umask 022, new folders would be 0755 and files 0644, so the 0700 and 0600 modes can only
  // come from the engine setting them.
  testing::UmaskScope umask(022);
  TempDir dir;
  fs::path root = dir.path() / "new" / "state";
  Result<std::shared_ptr<Engine>> engine = open_engine(root, test_config(), test_credential());
  ASSERT_TRUE(engine.ok()) << engine.error();
  // Includes "new", the intermediate folder the open created, and not only the state root.
  for (const fs::path& folder : {dir.path() / "new", root, root / "cache"}) {
    EXPECT_EQ(mode_of(folder), "0700") << folder;
  }
  for (const char* file : {"queue.sqlite3", "queue.sqlite3-wal", "queue.sqlite3-shm"}) {
    EXPECT_EQ(mode_of(root / file), "0600") << file;
  }
  // Replacing the result drops the engine, so the queue is closed before the reopen below.
  engine = Error{""};

  fs::create_directories(root / "cache" / "earlier");
  std::ofstream(root / "cache" / "earlier" / "copy") << "media";
  for (const fs::path& path : {root, root / "cache", root / "cache" / "earlier"}) {
    // Loosens everything as an earlier run might have left it. After the reopen, only the cache
    // folder itself is tightened; the root and everything inside the cache keep their modes and
    // content.
    fs::permissions(path, fs::perms(0755));
  }
  fs::permissions(root / "cache" / "earlier" / "copy", fs::perms(0644));
  engine = open_engine(root, test_config(), test_credential());
  ASSERT_TRUE(engine.ok()) << engine.error();
  EXPECT_EQ(mode_of(root / "cache"), "0700");
  EXPECT_EQ(mode_of(root), "0755");
  EXPECT_EQ(mode_of(root / "cache" / "earlier"), "0755");
  EXPECT_EQ(mode_of(root / "cache" / "earlier" / "copy"), "0644");
  EXPECT_EQ(testing::read_file(root / "cache" / "earlier" / "copy"), "media");
}

// A queue that an earlier version left readable by others (in the harness's
// root, which is its caller's) is made private when it is opened, with the
// journal files there are, and those SQLite makes afterwards follow it.
TEST(EngineOpen, QueueLeftOpenToOthersIsMadePrivate) {
  namespace fs = std::filesystem;
  using testing::mode_of;
  // Umask 0, so no restriction comes from the process: every 0600 below is set by the engine.
  testing::UmaskScope umask(0);
  const char* files[] = {"queue.sqlite3", "queue.sqlite3-wal", "queue.sqlite3-shm"};
  TempDir dir;
  fs::path root = dir.path();
  ManualClock clock;
  std::string id;
  {
    std::shared_ptr<Engine> first = testing::open_test_engine(root, clock);
    ASSERT_NE(first, nullptr);
    id = stored_transfer(*first).id;
    // With the first open still holding the journal files, they are found
    // as well as the database file.
    for (const char* file : files) fs::permissions(root / file, fs::perms(0644));
    Result<std::shared_ptr<Engine>> second = open_engine(root, test_config(), test_credential());
    ASSERT_TRUE(second.ok()) << second.error();
    for (const char* file : files) EXPECT_EQ(mode_of(root / file), "0600") << file;
  }
  // Closed, SQLite removes the journal files; open again, it makes them anew.
  ASSERT_FALSE(fs::exists(root / "queue.sqlite3-wal"));
  // The main file is made 0666 after the journal files are gone. The reopen must still bring all
  // three files to 0600.
  fs::permissions(root / "queue.sqlite3", fs::perms(0666));
  Result<std::shared_ptr<Engine>> engine = open_engine(root, test_config(), test_credential());
  ASSERT_TRUE(engine.ok()) << engine.error();
  for (const char* file : files) EXPECT_EQ(mode_of(root / file), "0600") << file;
  // The row written through the first engine survives all the permission changes.
  EXPECT_EQ(must_load(**engine, id).id, id);
}
#endif

// Checks the settings applied at open: a WAL journal, synchronous FULL, a 5000 ms busy time-out,
// and exactly the three tables.
TEST(EngineOpen, ConnectionSettings) {
  TempDir dir;
  Result<std::shared_ptr<Engine>> engine =
      open_engine(dir.path(), test_config(), test_credential());
  ASSERT_TRUE(engine.ok()) << engine.error();
  Engine& e = **engine;
  EXPECT_EQ(query_text(e, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(e, "PRAGMA synchronous"), "2");  // FULL
  EXPECT_EQ(query_text(e, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(query_text(e,
                       "SELECT group_concat(name,',') FROM (SELECT name FROM sqlite_master "
                       "WHERE type='table' ORDER BY name)"),
            "commands,pairing,transfers");
  // Extended result codes: a constraint failure reports the extended code.
  Queue::Guard guard = e.queue.lock();
  ASSERT_EQ(
      sqlite3_exec(guard.db(), "INSERT INTO pairing VALUES('h','o');", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // The same row again breaks the primary key on hash.
  EXPECT_EQ(
      sqlite3_exec(guard.db(), "INSERT INTO pairing VALUES('h','o');", nullptr, nullptr, nullptr),
      SQLITE_CONSTRAINT_PRIMARYKEY);
}

// Rows of all three tables, written through an engine whose scope ends before the reopen, are
// found by a second engine on the same folder.
TEST(EngineOpen, ReopeningKeepsEveryRow) {
  TempDir dir;
  ManualClock clock;
  std::string id;
  {
    std::shared_ptr<Engine> engine = testing::open_test_engine(dir.path(), clock);
    ASSERT_NE(engine, nullptr);
    id = stored_transfer(*engine).id;
    Queue::Guard guard = engine->queue.lock();
    // insert_command_row takes the guard, so the queue lock must already be held, as it is here.
    ASSERT_TRUE(insert_command_row(guard, "c", std::string(64, 'f'), "{}").ok());
    ASSERT_EQ(
        sqlite3_exec(guard.db(), "INSERT INTO pairing VALUES('h','o');", nullptr, nullptr, nullptr),
        SQLITE_OK);
  }
  std::shared_ptr<Engine> again = testing::open_test_engine(dir.path(), clock);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(count_rows(*again, "transfers"), 1);
  EXPECT_EQ(count_rows(*again, "commands"), 1);
  EXPECT_EQ(count_rows(*again, "pairing"), 1);
  EXPECT_EQ(must_load(*again, id).id, id);
}

// Each opening step fails with the text of the layer that failed. For the cache folder, the
// filesystem's text is only checked to be non-empty. The two later cases expect SQLite's own
// messages word for word.
TEST(EngineOpen, FailuresCarryTheirLayersText) {
  TempDir dir;
  // The state root is a file: "cache" cannot be made.
  std::ofstream(dir.path() / "file") << "x";
  Result<std::shared_ptr<Engine>> no_cache =
      open_engine(dir.path() / "file", test_config(), test_credential());
  ASSERT_FALSE(no_cache.ok());
  EXPECT_FALSE(no_cache.error().empty());

  // "queue.sqlite3" is a folder.
  std::filesystem::create_directories(dir.path() / "folder" / "queue.sqlite3");
  Result<std::shared_ptr<Engine>> no_open =
      open_engine(dir.path() / "folder", test_config(), test_credential());
  ASSERT_FALSE(no_open.ok());
  EXPECT_EQ(no_open.error(), "unable to open database file");

  // "queue.sqlite3" is not a database: the schema batch fails.
  std::filesystem::create_directories(dir.path() / "garbage");
  std::ofstream(dir.path() / "garbage" / "queue.sqlite3") << std::string(4096, 'g');
  Result<std::shared_ptr<Engine>> no_schema =
      open_engine(dir.path() / "garbage", test_config(), test_credential());
  ASSERT_FALSE(no_schema.ok());
  EXPECT_EQ(no_schema.error(), "file is not a database");
}

// guard.statement keeps prepared statements with the connection, keyed by SQL text. Asking twice
// for the same text gives the same pointer, and bad SQL gives SQLite's prepare error text.
TEST_F(EngineTest, StatementsAreKeptWithTheConnection) {
  Queue::Guard guard = engine().queue.lock();
  Result<sqlite3_stmt*> first = guard.statement("SELECT record FROM transfers WHERE id=?");
  ASSERT_TRUE(first.ok()) << first.error();
  Result<sqlite3_stmt*> second = guard.statement("SELECT record FROM transfers WHERE id=?");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  Result<sqlite3_stmt*> bad = guard.statement("SELEC nothing");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("syntax error"), std::string::npos) << bad.error();
}

// now() reads the fixture's ManualClock. A time before 1970 is clamped to 0 instead of wrapping to
// a huge unsigned value.
TEST_F(EngineTest, TheClockIsASeam) {
  clock_.set(1'234'567'890);
  EXPECT_EQ(engine().now(), 1'234'567'890u);
  clock_.set(-5);  // before 1970
  EXPECT_EQ(engine().now(), 0u);
}

// -------------------------------------------------------------------------
// Load, list, interruption

TEST_F(EngineTest, LoadOfAnUnknownIdIsTheMissingRowError) {
  // Each read or mutation of one transfer fails with the same kQueryReturnedNoRows text for an
  // unknown id. Callers can therefore tell a missing row from other failures by comparing against
  // it.
  Result<Transfer> t = load_transfer(engine(), "no-such-id");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), kQueryReturnedNoRows);
  Status interrupted = check_interrupted(engine(), "no-such-id");
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error(), kQueryReturnedNoRows);
  Status update = update_transfer(engine(), "no-such-id", [](Transfer&) {});
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error(), kQueryReturnedNoRows);
  EXPECT_EQ(set_transfer_status(engine(), "no-such-id", "copying", 1).error(),
            kQueryReturnedNoRows);
}

TEST_F(EngineTest, LoadReturnsTheStoredRecord) {
  Transfer t = stored_transfer(engine());
  // The loaded record compares equal to the one inserted, so serialization round-trips every
  // field.
  EXPECT_EQ(must_load(engine(), t.id), t);
}

TEST_F(EngineTest, ListIsInCreationOrder) {
  // An empty queue lists as success with no elements, not as an error.
  Result<std::vector<Transfer>> empty = list_transfers(engine());
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());

  std::vector<std::string> ids;
  // Five one-medium transfers, whose ids are kept in insertion order for the comparison below.
  for (int i = 0; i < 5; ++i) ids.push_back(stored_transfer(engine(), 1).id);
  // Updating the first does not move it.
  ASSERT_TRUE(set_transfer_status(engine(), ids[0], "copying", 1).ok());
  Result<std::vector<Transfer>> list = list_transfers(engine());
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 5u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*list)[i].id, ids[i]);
}

// A record missing a required field fails the whole list instead of being skipped. The list's
// error is exactly what load_transfer gives for that row.
TEST_F(EngineTest, OneUnreadableRecordFailsTheWholeList) {
  stored_transfer(engine());
  // insert_transfer_row_text stores raw text without serializing, so the row can hold a record the
  // reader rejects.
  ASSERT_TRUE(insert_transfer_row_text(engine(), "broken", "{\"id\":\"broken\"}").ok());
  stored_transfer(engine());
  Result<std::vector<Transfer>> list = list_transfers(engine());
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().find("missing field `manifestRequestId`"), std::string::npos)
      << list.error();
  Result<Transfer> broken = load_transfer(engine(), "broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), list.error());
}

// Only the exact lowercase "paused" and "abandoned" count as interrupted. Case and trailing-space
// variants, and every other status, pass. An interrupted check fails with the text "interrupted".
TEST_F(EngineTest, CheckInterrupted) {
  Transfer t = stored_transfer(engine());
  struct Case {
    const char* status;
    bool interrupted;
  };
  for (const Case& c : {Case{"preparing", false}, Case{"copying", false}, Case{"paused", true},
                        Case{"abandoned", true}, Case{"Paused", false}, Case{"paused ", false},
                        Case{"completed", false}, Case{"action_required", false}}) {
    // Each case rewrites the same record, so the loop also shows that each check sees the status
    // just written.
    ASSERT_TRUE(update_transfer(engine(), t.id, [&](Transfer& r) { r.status = c.status; }).ok());
    Status s = check_interrupted(engine(), t.id);
    EXPECT_EQ(!s.ok(), c.interrupted) << c.status;
    if (!s.ok()) {
      EXPECT_EQ(s.error(), "interrupted");
    }
  }
}

// The store keeps the record it last read or wrote; a change of the row by
// any path (a command's transaction, raw SQL on the connection, another
// connection to the file) must show at the next check and update.
TEST_F(EngineTest, KeptRecordNeverHidesAChangeOfTheRow) {
  Transfer t = stored_transfer(engine());
  // This read makes the store keep the record, so every check below would go wrong if a kept copy
  // hid a change.
  ASSERT_TRUE(check_interrupted(engine(), t.id).ok());
  ASSERT_TRUE(set_transfer_status(engine(), t.id, "copying", 10).ok());

  // The commands change status in their own transactions. The next check sees the pause, and after
  // the resume it no longer does.
  ASSERT_TRUE(apply_transfer_command(engine(), new_uuid_v4(), t.id, "pause").ok());
  EXPECT_EQ(check_interrupted(engine(), t.id).error(), "interrupted");
  ASSERT_TRUE(apply_transfer_command(engine(), new_uuid_v4(), t.id, "resume").ok());
  EXPECT_TRUE(check_interrupted(engine(), t.id).ok());

  Transfer paused = must_load(engine(), t.id);
  paused.status = "paused";
  paused.attempts = 7;
  {
    Queue::Guard guard = engine().queue.lock();
    // This write goes through write_transfer_row directly, without update_transfer. The check
    // still sees "paused", and mark_media_verified starts from this row, so attempts stays 7.
    ASSERT_TRUE(write_transfer_row(guard, paused).ok());
  }
  EXPECT_EQ(check_interrupted(engine(), t.id).error(), "interrupted");
  ASSERT_TRUE(mark_media_verified(engine(), t.id, 1).ok());
  Transfer after = must_load(engine(), t.id);
  EXPECT_EQ(after.attempts, 7u);
  EXPECT_TRUE(after.files[1].verified);

  // Another connection to the same file.
  sqlite3* other = other_connection(engine());
  // This "ready" is written from outside the engine. The check passing shows the kept "paused" was
  // not used.
  after.status = "ready";
  sqlite3_stmt* update = record_write(other, after);
  ASSERT_EQ(sqlite3_step(update), SQLITE_DONE);
  sqlite3_finalize(update);
  sqlite3_close(other);
  EXPECT_TRUE(check_interrupted(engine(), t.id).ok());

  // A failed update leaves nothing of its change behind.
  ASSERT_FALSE(update_transfer(engine(), t.id, [](Transfer& r) {
                 r.status = "paused";
                 // A 0xff byte is not valid UTF-8, so serializing fails and the closure's "paused"
                 // must not be kept either.
                 r.files[0].source = "/card/\xff";
               }).ok());
  EXPECT_TRUE(check_interrupted(engine(), t.id).ok());
  // An empty update reads the row and writes it back, and the status stays "ready".
  ASSERT_TRUE(update_transfer(engine(), t.id, [](Transfer&) {}).ok());
  EXPECT_EQ(must_load(engine(), t.id).status, "ready");
}

// A transfer whose record the store keeps, and a second connection ready to
// write it as "paused", as another process would.
class OtherConnectionTest : public EngineTest {
 protected:
  // After the base SetUp, stores a transfer and checks it once so the engine keeps its record. It
  // then opens the second connection and prepares its "paused" write without running it.
  void SetUp() override {
    EngineTest::SetUp();
    t_ = stored_transfer(engine());
    ASSERT_TRUE(check_interrupted(engine(), t_.id).ok());
    other_ = other_connection(engine());
    Transfer paused = t_;
    paused.status = "paused";
    pause_ = record_write(other_, paused);
  }
  // Finalize comes before close because sqlite3_close refuses a connection that still has
  // unfinalized statements.
  void TearDown() override {
    sqlite3_finalize(pause_);
    sqlite3_close(other_);
  }
  // The next check sees the pause and the next status write leaves it.
  void expect_pause_kept() {
    EXPECT_EQ(check_interrupted(engine(), t_.id).error(), "interrupted");
    // The status write reports success even though the record stays paused.
    ASSERT_TRUE(set_transfer_status(engine(), t_.id, "copying", 20).ok());
    EXPECT_EQ(must_load(engine(), t_.id).status, "paused");
  }

  Transfer t_;
  sqlite3* other_ = nullptr;
  sqlite3_stmt* pause_ = nullptr;
};

// The other connection writes "paused" at the moment update_transfer has
// written its record and not yet read the queue's version: tried once
// without waiting and, when it finds the write lock taken, again once the
// update has returned.
TEST_F(OtherConnectionTest, ACommitDuringAnUpdateIsNeverHidden) {
  // Stays -1 until the seam runs. The seam acts only the first time, so later record writes in the
  // test are not disturbed.
  int first_try = -1;
  engine().seams.after_record_write = [&] {
    if (first_try != -1) return;
    // With no busy time-out, this step returns at once: SQLITE_DONE if it could write, SQLITE_BUSY
    // if the engine still holds the lock. Resetting the statement lets it be stepped again below.
    first_try = sqlite3_step(pause_);
    sqlite3_reset(pause_);
  };
  ASSERT_TRUE(set_transfer_status(engine(), t_.id, "copying", 10).ok());
  ASSERT_TRUE(first_try == SQLITE_DONE || first_try == SQLITE_BUSY) << first_try;
  // Once the update has returned the lock is free, so the retried write must go through.
  if (first_try == SQLITE_BUSY) {
    ASSERT_EQ(sqlite3_step(pause_), SQLITE_DONE) << sqlite3_errmsg(other_);
  }
  expect_pause_kept();
}

// The other connection holds the write lock with "paused" written but not yet
// committed while a status write starts: the write waits for the lock (the
// busy time-out) and then reads the record anew.
TEST_F(OtherConnectionTest, AnUpdateWaitsForAnUncommittedWriteAndKeepsIt) {
  // BEGIN IMMEDIATE takes the write lock at once. The step then writes "paused" inside that open
  // transaction.
  ASSERT_EQ(sqlite3_exec(other_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(pause_), SQLITE_DONE) << sqlite3_errmsg(other_);
  std::thread commit([this] {
    // 300 ms is well within the engine's 5000 ms busy time-out, so set_transfer_status blocks
    // until the commit instead of failing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sqlite3_exec(other_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  Status written = set_transfer_status(engine(), t_.id, "copying", 10);
  // Joined before any assertion, so the thread never outlives a test that stops early.
  commit.join();
  ASSERT_TRUE(written.ok()) << written.error();
  expect_pause_kept();
}

// Changes added to a group reach the record together, in order, at the
// group's write; a status change in the group still leaves a paused record.
TEST_F(EngineTest, GroupedChangesAreWrittenTogetherInOrder) {
  Transfer t = stored_transfer(engine(), 3, 1000);
  UpdateGroup group(engine(), t.id, t.files.size());
  // A new group is due at once. Changes are held in memory until write(), so the record still
  // reads "preparing" after the three adds.
  EXPECT_TRUE(group.due());
  group.add(status_change("copying", 500));
  group.add(media_copied_change(0, std::string(64, 'a'), 1, 2));
  group.add(status_change("copying", 1500));
  EXPECT_EQ(must_load(engine(), t.id).status, "preparing");
  // The changes are applied in order, so the later copying change with 1500 replaces the one with
  // 500.
  ASSERT_TRUE(group.write().ok());
  Transfer written = must_load(engine(), t.id);
  EXPECT_EQ(written.status, "copying");
  EXPECT_EQ(written.copiedBytes, 1500u);
  EXPECT_TRUE(written.files[0].copied);
  EXPECT_FALSE(group.due());  // the next write waits 250 ms

  // Once the record is paused, the group's status change is dropped: copiedBytes stays 1500, not
  // 2000. The media change still lands, and after the write nothing is left waiting.
  ASSERT_TRUE(apply_transfer_command(engine(), new_uuid_v4(), t.id, "pause").ok());
  group.add(status_change("copying", 2000));
  group.add(media_copied_change(1, std::string(64, 'b'), 3, 4));
  ASSERT_TRUE(group.write().ok());
  Transfer paused = must_load(engine(), t.id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.copiedBytes, 1500u);
  EXPECT_TRUE(paused.files[1].copied);
  EXPECT_FALSE(group.waiting());
}

// -------------------------------------------------------------------------
// update_transfer and the mutators

TEST_F(EngineTest, UpdateWritesTheWholeRecordBackEvenUnchanged) {
  // update_transfer reserializes the record even when the closure changes nothing. A key the
  // Transfer type does not declare is therefore dropped from the stored text.
  Transfer t = stored_transfer(engine());
  std::string text = stored_record_text(engine(), t.id);
  // Splices an extra key in right after the opening brace of the stored JSON object.
  std::string with_extra = "{\"extra\":[1,2]," + text.substr(1);
  {
    Queue::Guard guard = engine().queue.lock();
    ASSERT_EQ(sqlite3_exec(guard.db(), ("UPDATE transfers SET record='" + with_extra + "'").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ASSERT_TRUE(update_transfer(engine(), t.id, [](Transfer&) {}).ok());
  EXPECT_EQ(stored_record_text(engine(), t.id), text);  // the undeclared key is gone
}

// When the closure's result cannot be serialized, the stored text stays byte for byte. A row whose
// text is not a record fails at read with the parser's error, and its "[1]" stays untouched.
TEST_F(EngineTest, FailedUpdateLeavesTheStoredRecord) {
  Transfer t = stored_transfer(engine());
  std::string before = stored_record_text(engine(), t.id);
  Status s = update_transfer(engine(), t.id, [](Transfer& r) {
    r.status = "copying";
    r.files[0].source = "/card/\xff";  // not Unicode: cannot be written
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(stored_record_text(engine(), t.id), before);

  ASSERT_TRUE(insert_transfer_row_text(engine(), "bad", "[1]").ok());
  Status unreadable = update_transfer(engine(), "bad", [](Transfer&) {});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_NE(unreadable.error().find("invalid type: integer `1`"), std::string::npos)
      << unreadable.error();
  EXPECT_EQ(stored_record_text(engine(), "bad"), "[1]");
}

TEST_F(EngineTest, SetTransferStatusProgress) {
  // Before each step, error is reset to "old", then checked to be cleared by the status write.
  // Copying progress goes to copiedBytes, while uploading and verifying progress goes to
  // uploadedBytes. Neither counter decreases, and each is capped at 3000; other statuses touch
  // neither. For example, verifying 800 after 1200 keeps 1200, and verifying 5000 becomes 3000.
  Transfer t = stored_transfer(engine(), 3, 1000);  // totalBytes 3000
  struct Step {
    const char* status;
    uint64_t progress;
    uint64_t copied, uploaded;
  };
  const Step steps[] = {
      {"copying", 1000, 1000, 0},      {"copying", 500, 1000, 0},  // never goes down
      {"copying", 99999, 3000, 0},                                 // capped at totalBytes
      {"ready", 7, 3000, 0},           {"preparing", 9999, 3000, 0},
      {"uploading", 1200, 3000, 1200}, {"verifying", 800, 3000, 1200},
      {"verifying", 5000, 3000, 3000}, {"action_required", 0, 3000, 3000},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.status) + " " + std::to_string(step.progress));
    ASSERT_TRUE(update_transfer(engine(), t.id, [](Transfer& r) { r.error = "old"; }).ok());
    ASSERT_TRUE(set_transfer_status(engine(), t.id, step.status, step.progress).ok());
    Transfer r = must_load(engine(), t.id);
    EXPECT_EQ(r.status, step.status);
    EXPECT_EQ(r.copiedBytes, step.copied);
    EXPECT_EQ(r.uploadedBytes, step.uploaded);
    EXPECT_EQ(r.error, "");
  }
}

// Status writes leave retryAt and attempts as they were.
TEST_F(EngineTest, SetTransferStatusKeepsRetryAndAttempts) {
  Transfer t = stored_transfer(engine());
  ASSERT_TRUE(update_transfer(engine(), t.id, [](Transfer& r) {
                r.retryAt = 55;
                r.attempts = 3;
              }).ok());
  ASSERT_TRUE(set_transfer_status(engine(), t.id, "copying", 1).ok());
  Transfer r = must_load(engine(), t.id);
  EXPECT_EQ(r.retryAt, 55u);
  EXPECT_EQ(r.attempts, 3u);
}

TEST_F(EngineTest, MarkTransferCompleted) {
  // Completion sets doneBytes to totalBytes (2 × 700 = 1400), stamps completedAt from the clock
  // and clears the error.
  clock_.set(1'800'000'000);
  Transfer t = stored_transfer(engine(), 2, 700);
  ASSERT_TRUE(update_transfer(engine(), t.id, [](Transfer& r) {
                r.status = "verifying";
                r.error = "x";
              }).ok());
  ASSERT_TRUE(mark_transfer_completed(engine(), t.id).ok());
  Transfer r = must_load(engine(), t.id);
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.doneBytes, 1400u);
  EXPECT_EQ(r.doneBytes, r.totalBytes);
  EXPECT_EQ(r.completedAt, 1'800'000'000u);
  EXPECT_EQ(r.error, "");
}

// On a paused or abandoned record, status writes and completion change no field, yet the record is
// still written back, as the dropped extra key shows. The media, copy-all and cleanup mutators
// apply anyway and leave status, retryAt and attempts alone.
TEST_F(EngineTest, GuardsOnPausedAndAbandonedRecords) {
  for (const char* guarded : {"paused", "abandoned"}) {
    SCOPED_TRACE(guarded);
    Transfer t = stored_transfer(engine(), 2, 100);
    ASSERT_TRUE(update_transfer(engine(), t.id, [&](Transfer& r) {
                  r.status = guarded;
                  r.error = "kept";
                  r.retryAt = 77;
                  r.attempts = 2;
                }).ok());
    // An undeclared key shows that the record is still written back.
    std::string text = stored_record_text(engine(), t.id);
    {
      Queue::Guard guard = engine().queue.lock();
      std::string sql = "UPDATE transfers SET record='{\"extra\":1," + text.substr(1) +
                        "' WHERE id='" + t.id + "'";
      ASSERT_EQ(sqlite3_exec(guard.db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ASSERT_TRUE(set_transfer_status(engine(), t.id, "copying", 100).ok());
    // The text equals the one from before the extra key was added, so the record was written back
    // with no field changed.
    EXPECT_EQ(stored_record_text(engine(), t.id), text);
    ASSERT_TRUE(set_transfer_status(engine(), t.id, "uploading", 100).ok());
    ASSERT_TRUE(mark_transfer_completed(engine(), t.id).ok());
    EXPECT_EQ(stored_record_text(engine(), t.id), text);
    Transfer r = must_load(engine(), t.id);
    EXPECT_EQ(r.status, guarded);
    EXPECT_EQ(r.error, "kept");
    EXPECT_EQ(r.copiedBytes, 0u);
    EXPECT_EQ(r.uploadedBytes, 0u);
    EXPECT_EQ(r.doneBytes, 0u);
    EXPECT_FALSE(r.completedAt);

    // The unguarded mutators apply.
    ASSERT_TRUE(mark_media_copied(engine(), t.id, 1, std::string(64, 'c'), 11, 22).ok());
    ASSERT_TRUE(mark_media_verified(engine(), t.id, 0).ok());
    // Sets copiedBytes to the full 2 × 100 = 200 without marking each medium copied: files[0]
    // stays uncopied.
    ASSERT_TRUE(mark_all_copied(engine(), t.id).ok());
    ASSERT_TRUE(schedule_cleanup_retry(engine(), t.id).ok());
    r = must_load(engine(), t.id);
    EXPECT_EQ(r.status, guarded);
    EXPECT_TRUE(r.files[1].copied);
    EXPECT_EQ(r.files[1].sha256, std::string(64, 'c'));
    EXPECT_EQ(r.files[1].copyMs, 11u);
    EXPECT_EQ(r.files[1].verifyMs, 22u);
    EXPECT_FALSE(r.files[0].copied);
    EXPECT_TRUE(r.files[0].verified);
    EXPECT_FALSE(r.files[1].verified);
    EXPECT_EQ(r.copiedBytes, 200u);
    EXPECT_EQ(r.retryAt, 77u);
    EXPECT_EQ(r.attempts, 2u);
  }
}

// schedule_cleanup_retry sets cleanupRetryAt to now plus 60 seconds, with now clamped to 0 before
// 1970, so the first value is 60. mark_cache_cleaned sets cacheCleaned and resets cleanupRetryAt
// to 0.
TEST_F(EngineTest, CleanupFields) {
  Transfer t = stored_transfer(engine());
  clock_.set(-1000);  // before 1970: now is 0
  ASSERT_TRUE(schedule_cleanup_retry(engine(), t.id).ok());
  EXPECT_EQ(must_load(engine(), t.id).cleanupRetryAt, 60u);
  clock_.set(1'700'000'000);
  ASSERT_TRUE(schedule_cleanup_retry(engine(), t.id).ok());
  EXPECT_EQ(must_load(engine(), t.id).cleanupRetryAt, 1'700'000'060u);
  ASSERT_TRUE(mark_cache_cleaned(engine(), t.id).ok());
  Transfer r = must_load(engine(), t.id);
  EXPECT_TRUE(r.cacheCleaned);
  EXPECT_EQ(r.cleanupRetryAt, 0u);
}

TEST_F(EngineTest, MediumIndexOutsideFilesIsABrokenInvariant) {
  // The threadsafe style runs each death test in a fresh run of the test binary instead of forking
  // the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Transfer t = stored_transfer(engine(), 2);
  // Index 2 is one past the last of two files. It aborts the process with "broken invariant"
  // rather than returning an error.
  EXPECT_DEATH((void)mark_media_verified(engine(), t.id, 2), "broken invariant");
  EXPECT_DEATH((void)mark_media_copied(engine(), t.id, 5, "h", 0, 0), "broken invariant");
}

// -------------------------------------------------------------------------
// Concurrency

// The worker's progress updates and the bridge's pause and resume commands
// run at the same time on one transfer: every change of either side stays.
TEST_F(EngineTest, ProgressAndCommandsFromTwoThreadsLoseNothing) {
  constexpr size_t kMedia = 100;
  constexpr uint64_t kSize = 1000;
  Transfer t = stored_transfer(engine(), kMedia, kSize);

  std::atomic<bool> worker_done{false};
  // Worker: for each medium, a status write and then a media mark; finally, mark_all_copied.
  std::thread worker([&] {
    for (size_t i = 0; i < kMedia; ++i) {
      ASSERT_TRUE(set_transfer_status(engine(), t.id, "copying", i * kSize).ok());
      ASSERT_TRUE(mark_media_copied(engine(), t.id, i, std::string(64, 'a'), i, i + 1).ok());
    }
    ASSERT_TRUE(mark_all_copied(engine(), t.id).ok());
    worker_done = true;
  });

  std::vector<std::string> replies;
  std::thread bridge([&] {
    int round = 0;
    // Alternates pause and resume while the worker runs, and for at least four commands in all, so
    // commands overlap the worker's writes even if it finishes quickly.
    while (!worker_done || round < 4) {
      const char* action = (round % 2 == 0) ? "pause" : "resume";
      Result<nlohmann::json> reply = apply_transfer_command(engine(), new_uuid_v4(), t.id, action);
      ASSERT_TRUE(reply.ok()) << reply.error();
      // Each reply carries the status its command set: "paused" on even rounds and "ready" on odd
      // ones. The vector is only touched by this thread until the join.
      replies.push_back((*reply)["status"].get<std::string>());
      ++round;
    }
    // End paused: the last command so far was a resume when `round` is even.
    if (round % 2 == 0) {
      Result<nlohmann::json> reply = apply_transfer_command(engine(), new_uuid_v4(), t.id, "pause");
      ASSERT_TRUE(reply.ok()) << reply.error();
      replies.push_back((*reply)["status"].get<std::string>());
    }
  });
  worker.join();
  bridge.join();

  Transfer r = must_load(engine(), t.id);
  // Every medium the worker marked is marked: no command overwrote one.
  for (size_t i = 0; i < kMedia; ++i) {
    EXPECT_TRUE(r.files[i].copied) << i;
    EXPECT_EQ(r.files[i].copyMs, i) << i;
    EXPECT_EQ(r.files[i].verifyMs, i + 1) << i;
  }
  EXPECT_EQ(r.copiedBytes, r.totalBytes);
  // Every command's status stood: each answered what it set, and the last one
  // (a pause) is the status now, never overwritten by "copying".
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i], i % 2 == 0 ? "paused" : "ready") << i;
  }
  EXPECT_EQ(r.status, "paused");
  // Each command was given a fresh UUID and added one row to commands, so the row count equals the
  // number of replies.
  EXPECT_EQ(count_rows(engine(), "commands"), static_cast<int64_t>(replies.size()));
}

// -------------------------------------------------------------------------
// The HTTP client

TEST(HttpClientTest, SendsTheRequestAndReadsTheWholeReply) {
  testing::FakeService fake;
  // A body of 3 MiB plus 7 bytes checks that the whole of a large reply is gathered, not just its
  // first part.
  const std::string large(3 * 1024 * 1024 + 7, 'r');
  fake.handle([&](const testing::FakeRequest& request) {
    if (request.target == "/large") return testing::FakeReply::text(large, 200);
    return testing::FakeReply::text("seen " + request.method + " " + request.body, 201);
  });
  Result<std::unique_ptr<HttpClient>> client = HttpClient::create();
  ASSERT_TRUE(client.ok()) << client.error();

  // Fields in order: method, URL, headers, body.
  HttpRequest post{"POST",
                   fake.base_url() + "/v1/upload",
                   {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}},
                   "{\"action\":\"begin\"}"};
  Result<HttpResponse> reply = (*client)->send(post);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "seen POST {\"action\":\"begin\"}");

  Result<HttpResponse> got = (*client)->send({"GET", fake.base_url() + "/large", {}, ""});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.size(), large.size());
  EXPECT_EQ(got->body, large);

  std::vector<testing::FakeRequest> requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // No Expect header is sent, so the body goes out without waiting for a 100-continue reply.
  EXPECT_FALSE(requests[0].header("Expect"));
  EXPECT_EQ(requests[1].method, "GET");
}

// Only the headers given in the request go out. A 2 MiB body gets no default Content-Type and no
// Expect, and an empty body still sends Content-Length 0.
TEST(HttpClientTest, PutSendsOnlyTheGivenHeaders) {
  testing::FakeService fake;
  Result<std::unique_ptr<HttpClient>> client = HttpClient::create();
  ASSERT_TRUE(client.ok()) << client.error();
  const std::string bytes(2 * 1024 * 1024, '\x01');
  Result<HttpResponse> plain = (*client)->send({"PUT", fake.put_url("a"), {}, bytes});
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->status, 200);
  Result<HttpResponse> typed =
      (*client)->send({"PUT", fake.put_url("b"), {{"content-type", "video/mp4"}}, "xyz"});
  ASSERT_TRUE(typed.ok()) << typed.error();
  Result<HttpResponse> empty = (*client)->send({"PUT", fake.put_url("c"), {}, ""});
  ASSERT_TRUE(empty.ok()) << empty.error();

  // Filters the recorded requests to PUTs only.
  std::vector<testing::FakeRequest> puts = fake.requests("PUT");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].body, bytes);
  EXPECT_FALSE(puts[0].header("Content-Type"));
  EXPECT_FALSE(puts[0].header("Expect"));
  EXPECT_EQ(puts[1].header("Content-Type"), "video/mp4");
  EXPECT_EQ(puts[1].body, "xyz");
  EXPECT_EQ(puts[2].header("Content-Length"), "0");
}

// Redirects are not followed: the 302 and its body come back as the reply, and only one request
// reaches the fake.
TEST(HttpClientTest, RedirectsAreHandedBackAsReplies) {
  testing::FakeService fake;
  fake.handle([&](const testing::FakeRequest& request) {
    if (request.target == "/moved") {
      testing::FakeReply reply = testing::FakeReply::text("moved", 302);
      // Location points at the fake itself, so a followed redirect would show up as a second
      // recorded request.
      reply.headers.push_back({"Location", fake.base_url() + "/elsewhere"});
      return reply;
    }
    return testing::FakeReply::text("followed", 200);
  });
  Result<std::unique_ptr<HttpClient>> client = HttpClient::create();
  ASSERT_TRUE(client.ok());
  Result<HttpResponse> reply = (*client)->send({"POST", fake.base_url() + "/moved", {}, "{}"});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->body, "moved");
  EXPECT_EQ(fake.requests().size(), 1u);
}

// A refused connection, a non-HTTP scheme and a server that hangs up each come back as an error
// with non-empty text, never as a reply.
TEST(HttpClientTest, NoReplyIsAnErrorText) {
  Result<std::unique_ptr<HttpClient>> client = HttpClient::create();
  ASSERT_TRUE(client.ok());
  Result<HttpResponse> refused = (*client)->send({"POST", "http://127.0.0.1:9/", {}, "{}"});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());

  Result<HttpResponse> not_web = (*client)->send({"GET", "file:///etc/hostname", {}, ""});
  ASSERT_FALSE(not_web.ok());
  EXPECT_FALSE(not_web.error().empty());

  testing::FakeService fake;
  fake.handle([](const testing::FakeRequest&) { return testing::FakeReply::hang_up(); });
  Result<HttpResponse> hung_up = (*client)->send({"POST", fake.base_url() + "/", {}, "{}"});
  ASSERT_FALSE(hung_up.ok());
  EXPECT_FALSE(hung_up.error().empty());
}

// Eight threads each send five requests through the one client the engine holds. The handler
// echoes each body, so a reply delivered to the wrong thread would not count as good. It also
// tracks the peak number of requests in flight.
TEST_F(EngineTest, TheEnginesClientServesSeveralThreadsAtOnce) {
  testing::FakeService fake;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  fake.handle([&](const testing::FakeRequest& request) {
    int now = ++inside;
    int seen = most_inside.load();
    // compare_exchange_weak reloads `seen` when it fails, so the loop ends once the peak is at
    // least `now`.
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    // 20 ms in the handler gives other requests time to arrive while this one is still in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside;
    return testing::FakeReply::text(request.body, 200);
  });
  constexpr int kThreads = 8;
  constexpr int kRequests = 5;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        Result<HttpResponse> reply =
            engine().client->send({"POST", fake.base_url() + "/echo", {}, body});
        if (reply.ok() && reply->status == 200 && reply->body == body) ++good;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kRequests);
  EXPECT_GT(most_inside.load(), 1);  // the exchanges overlapped
}

}  // namespace
}  // namespace tessel
