#include "engine/cache_cleanup.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/hashing.h"
#include "desktop/uuid.h"
#include "engine/commands.h"
#include "engine/engine.h"
#include "engine_fixture.h"
#include "fake_service.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeService;
using testing::write_file;
using json = nlohmann::json;

// Names in the folder (sorted), or nothing when it is gone.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets or clears the immutable flag, which makes even root's unlink fail.
bool set_immutable(const fs::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

TEST(CacheEntryNameTest, AcceptsOnlyTheMediaOwnNames) {
  Media a, b;
  a.id = "0b7c2e1a-1111-4a4a-8b8b-000000000001";
  b.id = "0b7c2e1a-1111-4a4a-8b8b-000000000002";
  const std::vector<Media> files = {a, b};
  struct Case {
    std::string name;
    bool expected;
  };
  const Case cases[] = {
      {a.id, true},
      {b.id, true},
      {a.id + ".part", true},
      {a.id + ".orphan-", true},
      {b.id + ".orphan-" + new_uuid_v4(), true},
      {a.id + ".part.old", false},
      {a.id + ".PART", false},
      {a.id + ".orphan", false},
      {a.id + "x", false},
      {a.id.substr(0, 35), false},
      {"x" + a.id, false},
      {"0B7C2E1A-1111-4A4A-8B8B-000000000001", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_expected_cache_entry(files, c.name), c.expected) << c.name;
  }
}

TEST(CacheEntryNameTest, CollectsDistinctTextIds) {
  json files = json::parse(
      R"([{"uploadRequestId":"a"},{"uploadRequestId":"a"},{"uploadRequestId":3},{},"b",)"
      R"({"uploadRequestId":"b","size":1}])");
  EXPECT_EQ(collect_upload_request_ids(files), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(collect_upload_request_ids(json::object()).empty());
}

class CacheCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("cache_cleanup_test_" + new_uuid_v4());
    fs::create_directories(root_ / "state");
    // The engine reaches its state through a link, so the cache folder's own
    // path is not canonical; the clean-up must still accept its folders.
    fs::create_directory_symlink(root_ / "state", root_ / "state-link");
    Config config{std::string(kProductionEnvironment), "http://127.0.0.1:9", service_.base_url(),
                  true};
    auto engine = make_engine(root_ / "state-link", config, std::string(32, 'k'));
    ASSERT_TRUE(engine) << engine.error();
    engine_ = *engine;
    service_.handle([this](const FakeRequest&) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (during_receipt_request_) during_receipt_request_();
      return FakeReply::json(receipt_);
    });
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A completed production transfer whose two media were copied and
  // verified, with their cache files in place, and a receipt that matches it.
  std::string completed_transfer() {
    flight_ = new_uuid_v4();  // one transfer per flight
    std::vector<Media> media;
    for (std::string content : {"first bytes", "second"}) {
      Media m;
      m.id = new_uuid_v4();
      m.name = "DCIM/" + m.id + ".jpg";
      m.size = content.size();
      m.source = "/card/" + m.name;
      media.push_back(m);
      contents_.push_back(content);
    }
    auto reply = create_transfer(*engine_, new_uuid_v4(), media, flight_, false);
    if (!reply) {
      ADD_FAILURE() << reply.error();
      return "";
    }
    std::string id = (*reply)["transferId"];
    EXPECT_TRUE(update_transfer(*engine_, id, [&](Transfer& t) {
      t.status = "completed";
      for (size_t i = 0; i < t.files.size(); ++i) {
        t.files[i].sha256 = hash_sha256_hex(contents_[i]);
        t.files[i].copied = t.files[i].verified = true;
      }
    }));
    fs::create_directories(folder(id));
    Transfer transfer = load(id);
    json files = json::array();
    for (size_t i = 0; i < transfer.files.size(); ++i) {
      const Media& m = transfer.files[i];
      write_file(folder(id) / m.id, contents_[i]);
      files.push_back({{"uploadRequestId", m.id}, {"size", m.size}, {"sha256", *m.sha256}});
    }
    set_receipt({{"safeToClean", true},
                 {"flightId", flight_},
                 {"manifestRequestId", transfer.manifestRequestId},
                 {"files", files},
                 {"storedAt", "kept as it came"}});
    return id;
  }

  void set_receipt(json receipt) {
    std::lock_guard<std::mutex> lock(mutex_);
    receipt_ = std::move(receipt);
  }
  json receipt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return receipt_;
  }

  Transfer load(const std::string& id) { return testing::loaded_transfer(*engine_, id); }

  std::string clean(const std::string& id) {
    Status status = clean_transfer_cache(*engine_, id);
    return status ? "(cleaned)" : status.error();
  }

  fs::path folder(const std::string& id) { return engine_->cache_root() / id; }

  fs::path root_;
  FakeService service_;
  std::shared_ptr<Engine> engine_;
  std::string flight_;
  std::vector<std::string> contents_;
  std::mutex mutex_;
  json receipt_;
  std::function<void()> during_receipt_request_;
};

TEST_F(CacheCleanupTest, TransferNotDueIsLeftWithoutRequest) {
  const std::function<void(Transfer&)> changes[] = {
      [](Transfer& t) { t.status = "verifying"; },
      [](Transfer& t) { t.cacheCleaned = true; },
  };
  for (const auto& change : changes) {
    std::string id = completed_transfer();
    ASSERT_TRUE(update_transfer(*engine_, id, change));
    Transfer before = load(id);

    EXPECT_EQ(clean(id), "(cleaned)");

    EXPECT_EQ(load(id), before);
    EXPECT_EQ(folder_entries(folder(id)).size(), 2u);
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(CacheCleanupTest, CleansMediaAndLeftoversAndKeepsTheReceipt) {
  std::string id = completed_transfer();
  Transfer transfer = load(id);
  write_file(folder(id) / (transfer.files[0].id + ".part"), "half");
  write_file(folder(id) / (transfer.files[0].id + ".orphan-" + new_uuid_v4()), "old");
  write_file(folder(id) / (transfer.files[1].id + ".orphan-"), "older");
  ASSERT_TRUE(update_transfer(*engine_, id, [](Transfer& t) { t.cleanupRetryAt = 77; }));

  ASSERT_EQ(clean(id), "(cleaned)");

  EXPECT_FALSE(fs::exists(folder(id)));
  EXPECT_TRUE(fs::is_directory(engine_->cache_root()));
  Transfer after = load(id);
  EXPECT_TRUE(after.cacheCleaned);
  EXPECT_EQ(after.cleanupRetryAt, 0u);
  EXPECT_EQ(after.status, "completed");
  EXPECT_EQ(after.cleanupReceipt, receipt());
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].json(),
            json({{"action", "cache_receipt"}, {"flightId", flight_}}));
}

TEST_F(CacheCleanupTest, TransferWithoutFlightAsksWithNullAndAcceptsNoFlightText) {
  std::string id = completed_transfer();
  ASSERT_TRUE(update_transfer(*engine_, id, [](Transfer& t) { t.flightId.reset(); }));
  json without_flight = receipt();
  without_flight.erase("flightId");
  set_receipt(without_flight);

  ASSERT_EQ(clean(id), "(cleaned)");
  EXPECT_TRUE(service_.requests()[0].json()["flightId"].is_null());
}

TEST_F(CacheCleanupTest, MissingFolderCountsAsCleaned) {
  std::string id = completed_transfer();
  fs::remove_all(folder(id));

  ASSERT_EQ(clean(id), "(cleaned)");
  EXPECT_TRUE(load(id).cacheCleaned);
  EXPECT_EQ(load(id).cleanupReceipt, receipt());
}

TEST_F(CacheCleanupTest, ReceiptThatDoesNotConfirmEveryMediumChangesNothing) {
  const std::string invalid = "Confirmation de nettoyage invalide";
  const std::string incomplete = "Manifeste incomplet";
  const std::string unconfirmed = "Média non confirmé";
  using ReceiptChange = std::function<void(json&)>;
  using RecordChange = std::function<void(Transfer&)>;
  struct Case {
    const char* what;
    ReceiptChange receipt;
    RecordChange record;
    std::string expected;
    bool record_changes_while_asking = false;
  };
  const Case cases[] = {
      {"safeToClean as text", [](json& r) { r["safeToClean"] = "true"; }, {}, invalid},
      {"safeToClean as number", [](json& r) { r["safeToClean"] = 1; }, {}, invalid},
      {"safeToClean absent", [](json& r) { r.erase("safeToClean"); }, {}, invalid},
      {"another flight", [](json& r) { r["flightId"] = new_uuid_v4(); }, {}, invalid},
      {"flight null", [](json& r) { r["flightId"] = nullptr; }, {}, invalid},
      {"flight text for a transfer without flight",
       {},
       [](Transfer& t) { t.flightId.reset(); },
       invalid},
      {"manifest absent", [](json& r) { r.erase("manifestRequestId"); }, {}, invalid},
      {"reply not an object", [](json& r) { r = json::array({r}); }, {}, invalid},
      {"transfer paused while asking", {}, [](Transfer& t) { t.status = "paused"; }, invalid, true},
      {"transfer cleaned while asking",
       {},
       [](Transfer& t) { t.cacheCleaned = true; },
       invalid,
       true},
      {"files an object", [](json& r) { r["files"] = r["files"][0]; }, {}, "Manifeste absent"},
      {"files absent", [](json& r) { r.erase("files"); }, {}, "Manifeste absent"},
      {"one entry more",
       [](json& r) {
         r["files"].push_back({{"uploadRequestId", new_uuid_v4()}, {"size", 1}});
       },
       {},
       incomplete},
      {"one medium twice", [](json& r) { r["files"][1] = r["files"][0]; }, {}, incomplete},
      {"id as a number", [](json& r) { r["files"][1]["uploadRequestId"] = 7; }, {}, incomplete},
      {"size with a fraction",
       [](json& r) { r["files"][0]["size"] = r["files"][0]["size"].get<double>(); },
       {},
       unconfirmed},
      {"size as text", [](json& r) { r["files"][0]["size"] = "11"; }, {}, unconfirmed},
      {"another size", [](json& r) { r["files"][0]["size"] = 12; }, {}, unconfirmed},
      {"hash in upper case",
       [](json& r) {
         std::string hash = r["files"][1]["sha256"];
         std::transform(hash.begin(), hash.end(), hash.begin(), ::toupper);
         r["files"][1]["sha256"] = hash;
       },
       {},
       unconfirmed},
      {"medium not verified", {}, [](Transfer& t) { t.files[1].verified = false; }, unconfirmed},
      {"medium not copied", {}, [](Transfer& t) { t.files[0].copied = false; }, unconfirmed},
      {"medium without hash", {}, [](Transfer& t) { t.files[0].sha256.reset(); }, unconfirmed},
      {"medium id not a UUID", [](json& r) { r["files"][0]["uploadRequestId"] = "IMG-1"; },
       [](Transfer& t) { t.files[0].id = "IMG-1"; }, parse_uuid("IMG-1").error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = completed_transfer();
    if (c.receipt) {
      json changed = receipt();
      c.receipt(changed);
      set_receipt(changed);
    }
    auto change_record = [&] { EXPECT_TRUE(update_transfer(*engine_, id, c.record)); };
    if (c.record && c.record_changes_while_asking) {
      std::lock_guard<std::mutex> lock(mutex_);
      during_receipt_request_ = change_record;
    } else if (c.record) {
      change_record();
    }
    std::vector<std::string> entries = folder_entries(folder(id));

    EXPECT_EQ(clean(id), c.expected);

    {
      std::lock_guard<std::mutex> lock(mutex_);
      during_receipt_request_ = nullptr;
    }
    EXPECT_FALSE(load(id).cleanupReceipt.has_value());
    EXPECT_EQ(folder_entries(folder(id)), entries);
    contents_.clear();
  }
}

TEST_F(CacheCleanupTest, UnexpectedEntryLeavesWholeFolder) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder, const std::string& medium_id)> add;
    std::string expected;
  };
  const fs::path outside = root_ / "outside.jpg";
  const Case cases[] = {
      {"stray file",
       [](const fs::path& f, const std::string&) { write_file(f / "notes.txt", "x"); },
       "Fichier cache inattendu"},
      {"part file with a further suffix",
       [](const fs::path& f, const std::string& m) { write_file(f / (m + ".part.1"), "x"); },
       "Fichier cache inattendu"},
      {"sub-folder under a medium's name",
       [](const fs::path& f, const std::string& m) {
         fs::remove(f / m);
         fs::create_directory(f / m);
         write_file(f / m / "inner", "x");
       },
       "Entrée cache invalide"},
      {"link under a medium's name",
       [&](const fs::path& f, const std::string& m) {
         fs::remove(f / m);
         fs::create_symlink(outside, f / m);
       },
       "Entrée cache invalide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(outside, "not ours");
    std::string id = completed_transfer();
    c.add(folder(id), load(id).files[1].id);
    std::vector<std::string> entries = folder_entries(folder(id));

    EXPECT_EQ(clean(id), c.expected);

    EXPECT_EQ(folder_entries(folder(id)), entries);
    EXPECT_TRUE(fs::is_regular_file(folder(id) / load(id).files[0].id));
    EXPECT_TRUE(fs::exists(outside));
    Transfer after = load(id);
    EXPECT_FALSE(after.cacheCleaned);
    EXPECT_EQ(after.cleanupReceipt, receipt());  // stored before the folder is looked at
    contents_.clear();
  }
}

TEST_F(CacheCleanupTest, TransferFolderThatIsALinkIsRefused) {
  std::string id = completed_transfer();
  Transfer transfer = load(id);
  fs::path elsewhere = root_ / "elsewhere";
  fs::rename(folder(id), elsewhere);
  fs::create_directory_symlink(elsewhere, folder(id));

  EXPECT_EQ(clean(id), "Chemin cache invalide");

  EXPECT_EQ(folder_entries(elsewhere).size(), 2u);
  EXPECT_TRUE(fs::is_symlink(folder(id)));
  EXPECT_FALSE(load(id).cacheCleaned);
  EXPECT_EQ(load(id).cleanupReceipt, receipt());
}

TEST_F(CacheCleanupTest, PartialDeletionIsFinishedByTheNextTry) {
  std::string id = completed_transfer();
  Transfer transfer = load(id);
  write_file(folder(id) / (transfer.files[0].id + ".part"), "half");
  const fs::path held = folder(id) / transfer.files[1].id;
  if (!set_immutable(held, true)) GTEST_SKIP() << "the file system cannot hold a file";
  struct Release {
    fs::path path;
    ~Release() { set_immutable(path, false); }
  } release{held};

  std::string first = clean(id);

  EXPECT_NE(first, "(cleaned)");
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(load(id).cacheCleaned);
  EXPECT_EQ(load(id).cleanupReceipt, receipt());

  ASSERT_TRUE(set_immutable(held, false));
  json second_receipt = receipt();
  second_receipt["storedAt"] = "second try";
  set_receipt(second_receipt);

  ASSERT_EQ(clean(id), "(cleaned)");
  EXPECT_FALSE(fs::exists(folder(id)));
  EXPECT_TRUE(load(id).cacheCleaned);
  EXPECT_EQ(load(id).cleanupReceipt, second_receipt);
}

}  // namespace
}  // namespace tessel
