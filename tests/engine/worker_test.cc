/*
 * Tests the engine's background worker. It checks how a failure text is classified and recorded
 * (status, stored text, attempts, and a doubling, capped, jittered retryAt), which transfers a
 * pass picks and in what order, that an interrupted run leaves the state that commands set, how a
 * completed production transfer's cache is cleaned, and whole passes against a scripted fake
 * service. The fixture opens an engine on a fresh state folder with a clock seam that reads now_,
 * so tests move time by assigning now_. Transfers are either built from real files in a temporary
 * card folder or are synthetic ones whose state is patched through update_transfer.
 */
#include "engine/worker.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/uuid.h"
#include "engine/commands.h"
#include "engine/copy.h"
#include "engine/engine.h"
#include "engine_fixture.h"
#include "fake_service.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeService;
using json = nlohmann::json;

// The stored text that replaces a plain "network" failure.
constexpr char kNetworkText[] =
    "Connexion ou stockage indisponible. Reprise automatique programmée.";
// The fixed clock reading, in seconds, that the retry times below are measured from.
constexpr int64_t kNow = 1'700'000'000;

// A service that carries out both upload protocols in single mode: every
// medium is PUT whole to a sink named by its id. In production it also keeps
// what each "initiate" announced, to answer "cache_receipt" with it.
class ScriptedService {
 public:
  // Every request to the fake goes through answer(), so this object must outlive the passes that
  // use it.
  explicit ScriptedService(FakeService& fake) : fake_(fake) {
    fake_.handle([this](const FakeRequest& request) { return answer(request); });
  }

  // Runs before the reply to a request, on the service's thread.
  void on_request(std::function<std::optional<FakeReply>(const FakeRequest&)> hook) {
    // The hook is read on the service's thread, so setting it takes the same lock.
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  // The hook is copied under the lock and called without it, so a hook may issue engine commands
  // or replace itself without blocking on mutex_. If it returns nothing, the scripted reply is
  // used.
  FakeReply answer(const FakeRequest& request) {
    std::function<std::optional<FakeReply>(const FakeRequest&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    if (hook) {
      if (std::optional<FakeReply> reply = hook(request)) return *reply;
    }
    json body = request.json();
    std::string action = request.action();
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests to "/v1/upload" follow the test protocol; any other target follows the production
    // one.
    if (request.target == "/v1/upload") {
      if (action == "initiate") {
        return FakeReply::json(
            {{"uploadMode", "single"},
             {"uploadUrl", fake_.put_url(body["uploadRequestId"].get<std::string>())}});
      }
      if (action == "finalize") return FakeReply::json({{"status", "completed"}});
      return FakeReply::json(json::object());
    }
    if (action == "begin") {
      // The begin body is kept so that cache_receipt can echo its flightId and manifestRequestId.
      begin_ = body;
    } else if (action == "initiate") {
      std::string id = body["uploadRequestId"];
      // Entries are keyed by id and replaced when an id repeats, so the receipt lists each medium
      // once, sorted by id.
      announced_[id] = {{"uploadRequestId", id},
                        {"size", body["expectedSize"]},
                        {"sha256", body["contentSha256"]}};
      // The production reply nests the mode under "upload", next to the PUT URL.
      return FakeReply::json({{"upload", {{"mediaId", "media-" + id}, {"uploadMode", "single"}}},
                              {"uploadUrl", fake_.put_url(id)}});
    } else if (action == "finalize") {
      return FakeReply::json({{"manifest", {{"status", "processed"}}}});
    } else if (action == "cache_receipt") {
      json files = json::array();
      for (const auto& [id, entry] : announced_) files.push_back(entry);
      // The receipt lists every announced medium together with the ids of the last begin.
      return FakeReply::json({{"safeToClean", true},
                              {"flightId", begin_["flightId"]},
                              {"manifestRequestId", begin_["manifestRequestId"]},
                              {"files", files}});
    }
    return FakeReply::json(json::object());
  }

  FakeService& fake_;
  std::mutex mutex_;
  std::function<std::optional<FakeReply>(const FakeRequest&)> hook_;
  json begin_;
  std::map<std::string, json> announced_;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own root under the gtest temporary folder, and TearDown removes it.
    root_ = fs::path(::testing::TempDir()) / ("worker_test_" + new_uuid_v4());
    fs::create_directories(root_ / "card");
    // Tests start in the test environment. open(true) replaces engine_ with a production one on a
    // new state folder.
    open(false);
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A fresh engine of the environment, on its own state folder, pointing at
  // the fake service; its clock reads now_.
  void open(bool production) {
    Config config{std::string(production ? kProductionEnvironment : kTestEnvironment),
                  "http://127.0.0.1:9", fake_.base_url(), true};
    EngineSeams seams;
    // The seam turns now_ seconds into wall time, so every time the engine reads follows the
    // tests' assignments.
    seams.clock = [this] { return WallTime(std::chrono::seconds(now_.load())); };
    auto engine =
        make_engine(root_ / ("state-" + new_uuid_v4()), config, std::string(32, 'k'), seams);
    ASSERT_TRUE(engine) << engine.error();
    engine_ = *engine;
  }

  // A file on the card, listed as the bridge lists it.
  Media card_file(const std::string& name, const std::string& content) {
    // The file is written, then listed with its canonical path and the modification time from its
    // metadata; that time is 0 if the metadata cannot be read.
    fs::path path = root_ / "card" / name;
    std::ofstream(path, std::ios::binary) << content;
    Result<FileMetadata> metadata = read_file_metadata(path, /*follow_links=*/true);
    EXPECT_TRUE(metadata);
    Media media;
    media.id = new_uuid_v4();
    media.name = name;
    media.size = content.size();
    media.source = fs::canonical(path).string();
    media.modified = metadata ? read_modified_millis(*metadata) : 0;
    return media;
  }

  // Returns the transferId of the reply, or an empty id after recording a test failure.
  std::string create(const std::vector<Media>& media,
                     std::optional<std::string> flight = std::nullopt) {
    auto reply = create_transfer(*engine_, new_uuid_v4(), media, flight, false);
    if (!reply) {
      ADD_FAILURE() << reply.error();
      return "";
    }
    return (*reply)["transferId"];
  }

  // A transfer that is never processed for real: its source does not exist.
  std::string create_with(const std::function<void(Transfer&)>& change) {
    // The source path does not exist, so these transfers are only scheduled, never really copied.
    // A production engine is given a flight id for them.
    Media media;
    media.id = new_uuid_v4();
    media.name = "IMG_0001.jpg";
    media.size = 1;
    media.source = "/no/such/card/IMG_0001.jpg";
    std::optional<std::string> flight;
    if (engine_->config.is_production()) flight = new_uuid_v4();
    std::string id = create({media}, flight);
    EXPECT_TRUE(update_transfer(*engine_, id, change));
    return id;
  }

  Transfer load(const std::string& id) { return testing::loaded_transfer(*engine_, id); }

  void command(const std::string& id, const std::string& action) {
    // Each command gets a fresh request id.
    auto reply = apply_transfer_command(*engine_, new_uuid_v4(), id, action);
    EXPECT_TRUE(reply) << reply.error();
  }

  fs::path root_;
  FakeService fake_;
  std::atomic<int64_t> now_{kNow};
  std::shared_ptr<Engine> engine_;
};

TEST_F(WorkerTest, FailureTextDecidesStatusAndStoredText) {
  struct Case {
    std::string text;
    std::string status;
    std::string error;
  };
  // Only the exact text "network" becomes waiting_network with the standard text. Exactly the
  // prefix "source:" gives source_missing. Any other text, including one that differs only by a
  // space or letter case, gives action_required and is stored as it came.
  const Case cases[] = {
      {"network", "waiting_network", kNetworkText},
      {"network ", "action_required", "network "},
      {"Network", "action_required", "Network"},
      {"conflict: network", "action_required", "conflict: network"},
      {"source: Support absent : DCIM/a.jpg", "source_missing",
       "source: Support absent : DCIM/a.jpg"},
      {"source:", "source_missing", "source:"},
      {"Source: Lecture impossible", "action_required", "Source: Lecture impossible"},
      {"integrity: Vérification locale échouée", "action_required",
       "integrity: Vérification locale échouée"},
      {"No such file or directory", "action_required", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string id = create_with([](Transfer& t) { t.status = "uploading"; });

    ASSERT_TRUE(record_transfer_failure(*engine_, id, classify_failure(c.text), c.text, 0));

    Transfer after = load(id);
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.error, c.error);
    EXPECT_EQ(after.attempts, 1u);
    // With zero jitter, the first failure waits 4 seconds.
    EXPECT_EQ(after.retryAt, kNow + 4);
  }
}

TEST_F(WorkerTest, RetryDelayDoublesUpToTwoMinutes) {
  struct Case {
    uint32_t attempts_before;
    uint64_t jitter;
    uint64_t wait;
  };
  // The wait is 4 seconds doubled per earlier attempt and capped at 120, and the jitter is added
  // after the cap. Five earlier attempts give 128, capped to 120, and 123 with jitter 3; 1000
  // attempts still give 123.
  const Case cases[] = {
      {0, 0, 4},   {1, 0, 8},   {2, 0, 16}, {3, 0, 32},  {4, 0, 64},
      {5, 0, 120}, {6, 0, 120}, {0, 3, 7},  {5, 3, 123}, {1000, 3, 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts_before);
    std::string id = create_with([&](Transfer& t) { t.attempts = c.attempts_before; });

    ASSERT_TRUE(record_transfer_failure(*engine_, id, FailureClass::kNetwork, "network", c.jitter));

    EXPECT_EQ(load(id).attempts, c.attempts_before + 1);
    EXPECT_EQ(load(id).retryAt, kNow + c.wait);
  }
}

TEST(RetryJitterTest, TakesEachOfZeroToThreeSeconds) {
  std::set<uint64_t> jitters;
  // Over 200 draws, every value from 0 to 3 shows up and nothing else does.
  for (int i = 0; i < 200; ++i) jitters.insert(draw_retry_jitter());
  EXPECT_EQ(jitters, (std::set<uint64_t>{0, 1, 2, 3}));
}

// A failure reported for a paused or abandoned transfer changes none of its fields.
TEST_F(WorkerTest, PausedOrAbandonedTransferKeepsItsFailureState) {
  for (const char* status : {"paused", "abandoned"}) {
    std::string id = create_with([&](Transfer& t) {
      t.status = status;
      t.error = "earlier";
      t.attempts = 3;
      t.retryAt = 42;
    });
    Transfer before = load(id);

    ASSERT_TRUE(record_transfer_failure(*engine_, id, FailureClass::kOther, "interrupted", 0));

    EXPECT_EQ(load(id), before) << status;
  }
}

TEST_F(WorkerTest, PassRunsDueTransfersInCreationOrder) {
  std::vector<std::string> expected;
  auto add = [&](bool due, const std::function<void(Transfer&)>& change) {
    std::string id = create_with(change);
    if (due) expected.push_back(id);
  };
  // Traced against now: a new transfer has retryAt 0 and is due. A retryAt equal to now is due,
  // and a retryAt one second later is not. An unknown status is due, while paused,
  // action_required, completed and abandoned are never run.
  add(true, [](Transfer&) {});  // "preparing"
  add(false, [](Transfer& t) { t.status = "paused"; });
  add(true, [](Transfer& t) { t.status = "source_missing", t.retryAt = kNow; });
  add(false, [](Transfer& t) { t.status = "action_required"; });
  add(false, [](Transfer& t) { t.status = "waiting_network", t.retryAt = kNow + 1; });
  add(false, [](Transfer& t) { t.status = "completed"; });
  add(true, [](Transfer& t) { t.status = "some future status"; });
  add(false, [](Transfer& t) { t.status = "abandoned"; });
  add(true, [](Transfer& t) { t.status = "verifying", t.retryAt = kNow - 1; });
  std::vector<std::string> processed;

  run_worker_pass(*engine_, [&](Engine&, const std::string& id) {
    processed.push_back(id);
    return ok_status();
  });

  EXPECT_EQ(processed, expected);
  EXPECT_TRUE(fake_.requests().empty());  // a completed test transfer is never cleaned
}

TEST_F(WorkerTest, PassRecordsEachFailureAndGoesOn) {
  std::string network = create_with([](Transfer&) {});
  std::string source = create_with([](Transfer&) {});
  std::string disk = create_with([](Transfer&) {});
  // A "disk:" prefix gets no status of its own and falls to action_required.
  std::map<std::string, std::string> results = {
      {network, "network"},
      {source, "source: Support retiré"},
      {disk, "disk: Espace disque insuffisant. Cache conservé."}};

  run_worker_pass(*engine_,
                  [&](Engine&, const std::string& id) -> Status { return Error{results[id]}; });

  EXPECT_EQ(load(network).status, "waiting_network");
  EXPECT_EQ(load(network).error, kNetworkText);
  EXPECT_EQ(load(source).status, "source_missing");
  EXPECT_EQ(load(disk).status, "action_required");
  EXPECT_EQ(load(disk).error, "disk: Espace disque insuffisant. Cache conservé.");
  // The pass draws the jitter itself, so each wait lies between 4 and 7 seconds.
  for (const std::string& id : {network, source, disk}) {
    EXPECT_EQ(load(id).attempts, 1u);
    EXPECT_GE(load(id).retryAt, kNow + 4);
    EXPECT_LE(load(id).retryAt, kNow + 7);
  }
}

// Before 1970 only a retryAt of 0 counts as due. The failure's retry time is then counted from
// zero, giving 4 to 7, not from -3600.
TEST_F(WorkerTest, ClockBefore1970OnlyRunsTransfersDueAtZero) {
  now_ = -3600;
  std::string at_zero = create_with([](Transfer&) {});
  std::string later = create_with([](Transfer& t) { t.retryAt = 60; });
  std::vector<std::string> processed;

  run_worker_pass(*engine_, [&](Engine&, const std::string& id) -> Status {
    processed.push_back(id);
    return Error{"network"};
  });

  EXPECT_EQ(processed, std::vector<std::string>{at_zero});
  EXPECT_GE(load(at_zero).retryAt, 4u);
  EXPECT_LE(load(at_zero).retryAt, 7u);
}

TEST_F(WorkerTest, InterruptedProcessingRecordsNothing) {
  struct Case {
    std::vector<std::string> commands;  // given while the transfer is processed
    std::string status;
  };
  const Case cases[] = {
      {{"pause"}, "paused"},
      {{"abandon"}, "abandoned"},
      // Resumed before the interruption reaches the worker: it stays as the
      // user left it and is taken up again, not turned into action_required.
      {{"pause", "resume"}, "ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string id = create_with([](Transfer& t) {
      t.status = "waiting_network";
      t.error = kNetworkText;
      t.attempts = 2;
      t.retryAt = kNow;
    });

    Transfer as_left;
    // The commands run while the transfer is being processed, and the state they leave is captured
    // before the worker sees "interrupted". Only the transfer under test is interrupted.
    run_worker_pass(*engine_, [&](Engine&, const std::string& running) -> Status {
      if (running != id) return ok_status();
      for (const std::string& action : c.commands) command(id, action);
      as_left = load(id);
      return Error{"interrupted"};
    });

    EXPECT_EQ(as_left.status, c.status);
    // Nothing is written after the interruption, so attempts stay at 2.
    EXPECT_EQ(load(id), as_left);
    EXPECT_EQ(load(id).attempts, 2u);
  }
}

// A production engine whose service refuses everything with 503.
TEST_F(WorkerTest, FailedCleanupIsPostponedByOneMinute) {
  open(true);
  fake_.handle([](const FakeRequest&) { return FakeReply::text("", 503); });
  std::string due = create_with([](Transfer& t) { t.status = "completed"; });
  std::string not_yet = create_with([](Transfer& t) {
    t.status = "completed";
    t.cleanupRetryAt = kNow + 1;
  });
  Transfer before = load(due);
  bool processed = false;

  // Completed transfers are only cleaned, never processed again.
  run_worker_pass(*engine_, [&](Engine&, const std::string&) {
    processed = true;
    return ok_status();
  });

  EXPECT_FALSE(processed);
  // Only the due transfer asks for a receipt, since the other one's cleanupRetryAt is still ahead.
  EXPECT_EQ(fake_.actions(), std::vector<std::string>{"cache_receipt"});
  Transfer after = load(due);
  // The failed cleanup moves only cleanupRetryAt, to now + 60; every other field stays as it was.
  EXPECT_EQ(after.cleanupRetryAt, kNow + 60);
  after.cleanupRetryAt = before.cleanupRetryAt;
  EXPECT_EQ(after, before);
  EXPECT_EQ(load(not_yet).cleanupRetryAt, kNow + 1);
}

TEST_F(WorkerTest, TestTransferMovesFromPreparingToCompleted) {
  ScriptedService service(fake_);
  bool failed_once = false;
  // The first begin is refused with 503 and every later request is answered as scripted.
  service.on_request([&](const FakeRequest& request) -> std::optional<FakeReply> {
    if (request.action() != "begin" || failed_once) return std::nullopt;
    failed_once = true;
    return FakeReply::text("", 503);
  });
  std::string id = create({card_file("a.jpg", "first"), card_file("b.mov", "second file")});

  // Copying completes before the begin fails, so the transfer waits for the network with its cache
  // full.
  run_worker_pass(*engine_);  // copied, then the service is away
  Transfer waiting = load(id);
  EXPECT_EQ(waiting.status, "waiting_network");
  EXPECT_EQ(waiting.copiedBytes, waiting.totalBytes);
  run_worker_pass(*engine_);  // not due yet
  EXPECT_EQ(fake_.actions(), std::vector<std::string>{"begin"});
  // Moving the clock to retryAt makes the transfer due again.
  now_ = waiting.retryAt;
  run_worker_pass(*engine_);

  Transfer done = load(id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.doneBytes, done.totalBytes);
  // The successful retry keeps the attempt that the earlier failure counted.
  EXPECT_EQ(done.attempts, 1u);
  std::vector<std::pair<std::string, std::string>> expected_puts = {
      {"/put/" + done.files[0].id, "first"}, {"/put/" + done.files[1].id, "second file"}};
  EXPECT_EQ(fake_.puts(), expected_puts);
  EXPECT_EQ(fake_.actions().back(), "finalize");

  run_worker_pass(*engine_);  // the test environment keeps its cache
  EXPECT_EQ(fake_.actions().back(), "finalize");
  EXPECT_TRUE(fs::exists(engine_->cache_root() / id / done.files[0].id));
}

TEST_F(WorkerTest, ProductionTransferCompletesThenItsCacheIsCleaned) {
  open(true);
  ScriptedService service(fake_);
  std::string flight = new_uuid_v4();
  std::string id =
      create({card_file("a.jpg", "photo"), card_file("clip.mp4", "video bytes")}, flight);

  // One pass copies, uploads and completes, but it does not clean the cache yet.
  run_worker_pass(*engine_);

  Transfer done = load(id);
  ASSERT_EQ(done.status, "completed") << done.error;
  EXPECT_FALSE(done.cacheCleaned);
  EXPECT_EQ(fake_.puts().size(), 2u);

  run_worker_pass(*engine_);

  // The next pass asks for the receipt, stores it, marks the cache cleaned and removes the
  // transfer's cache folder.
  Transfer cleaned = load(id);
  EXPECT_TRUE(cleaned.cacheCleaned);
  ASSERT_TRUE(cleaned.cleanupReceipt.has_value());
  EXPECT_EQ((*cleaned.cleanupReceipt)["flightId"], flight);
  EXPECT_FALSE(fs::exists(engine_->cache_root() / id));
  EXPECT_EQ(fake_.actions().back(), "cache_receipt");

  size_t requests = fake_.requests().size();
  run_worker_pass(*engine_);  // nothing left to do
  EXPECT_EQ(fake_.requests().size(), requests);
}

TEST_F(WorkerTest, PauseDuringUploadStopsAndResumeFinishes) {
  ScriptedService service(fake_);
  std::string id;
  service.on_request([&](const FakeRequest& request) -> std::optional<FakeReply> {
    // The pause is issued on the complete of the first medium, after its single PUT. id is read
    // when the request arrives, by which time create has set it.
    if (request.action() == "complete" && fake_.puts().size() == 1) command(id, "pause");
    return std::nullopt;
  });
  id = create({card_file("a.jpg", "first"), card_file("b.jpg", "second")});

  run_worker_pass(*engine_);

  Transfer paused = load(id);
  // A pause is not a failure, so no attempt and no error are recorded.
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.attempts, 0u);
  EXPECT_EQ(paused.error, "");
  EXPECT_EQ(fake_.puts().size(), 1u);
  EXPECT_EQ(fake_.actions().back(), "complete");

  run_worker_pass(*engine_);  // a paused transfer waits
  EXPECT_EQ(fake_.puts().size(), 1u);
  // The hook is removed before resuming, so no further pause is issued.
  service.on_request(nullptr);
  command(id, "resume");
  run_worker_pass(*engine_);

  EXPECT_EQ(load(id).status, "completed");
  EXPECT_EQ(load(id).attempts, 0u);
}

}  // namespace
}  // namespace tessel
