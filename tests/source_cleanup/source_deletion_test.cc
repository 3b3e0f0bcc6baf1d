/*
 * Tests delete_source_media, which deletes a transfer's source files from a removable card once
 * their cached copies are confirmed. The fixture mounts a fake removable partition through
 * SystemFixture, writes three files on it, creates a transfer of them and copies it into the
 * engine's cache. The helpers reread the stored transfer on each call, so they follow whatever
 * transfer_id_ points at. The tests cover a full deletion and its replays by command id, refusals
 * that leave every file and the commands table untouched, the order of checks before the replay
 * lookup, and retries after a failed unlink or a failed final transaction.
 */
#include "source_cleanup/source_deletion.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../desktop/system_fixture.h"
#include "../engine/engine_fixture.h"
#include "engine/commands.h"
#include "engine/copy.h"

namespace fs = std::filesystem;

namespace tessel {
namespace {

using testing::mount_line;
using testing::read_file;
using testing::write_file;

// A card of three photos mounted from a removable disk, a transfer of them,
// copied into the cache.
class SourceDeletionTest : public ::testing::Test {
 public:
  void SetUp() override {
    engine_ = testing::open_test_engine(dir_.path() / "state", clock_);
    ASSERT_NE(engine_, nullptr);
    // Canonical, like the roots the card lookup returns, so that sources recorded under card_ fall
    // under the mounted root.
    card_ = fs::canonical(dir_.path()) / "card";
    // Disk sdb is device 8:16 and is marked removable with "1". Its partition sdb1 is 8:17, the
    // device that insert_card's mount line names.
    system_.disk("sdb", "8:16", "1");
    system_.partition("sdb", "sdb1", "8:17");
    insert_card();
    transfer_id_ = make_transfer_of({"DCIM/A.JPG", "DCIM/B.JPG", "DCIM/C.MP4"}, true);
  }

  void insert_card() { system_.mountinfo(mount_line(30, "8:17", "/", card_.string(), "vfat")); }
  // An empty mount table, so no mounted card can be found for the transfer.
  void remove_card() { system_.mountinfo(""); }

  // Writes the files on the card, creates a transfer of them and copies it.
  std::string make_transfer_of(const std::vector<std::string>& names, bool removable,
                               bool copy = true) {
    std::vector<Media> media;
    for (const std::string& name : names) {
      fs::path path = card_ / name;
      fs::create_directories(path.parent_path());
      write_file(path, "content of " + name);
      media.push_back(testing::media_of_file(path, name));
    }
    // The removable flag is stored on the transfer. ChecksBeforeTheReplayLookup shows that a
    // transfer made with false is refused.
    Result<nlohmann::json> created =
        create_transfer(*engine_, new_uuid_v4(), media, std::nullopt, removable);
    EXPECT_TRUE(created.ok()) << created.error();
    std::string id = (*created)["transferId"];
    // Copying fills the cache copies and the hashes that deletion checks. RefusalsDeleteNothing
    // shows that a medium not marked copied, or one without a hash, is refused.
    if (copy) {
      Result<CopyOutcome> copied = copy_transfer_media(*engine_, id);
      EXPECT_TRUE(copied.ok()) << copied.error();
    }
    return id;
  }

  Result<nlohmann::json> remove(const std::string& command_id, const std::string& transfer_id) {
    return delete_source_media(*engine_, system_.view(), command_id, transfer_id);
  }
  Result<nlohmann::json> remove(const std::string& command_id) {
    return remove(command_id, transfer_id_);
  }

  // Reloads on every call, so changes made by update_transfer or by a deletion are seen.
  Transfer stored() { return *load_transfer(*engine_, transfer_id_); }
  // The local copy lives at cache_root/transfer id/file id. It follows transfer_id_, so
  // reassigning that field retargets this helper.
  fs::path copy_of(size_t index) {
    return engine_->cache_root() / transfer_id_ / stored().files[index].id;
  }
  fs::path source_of(size_t index) { return stored().files[index].source; }
  bool all_sources_present() {
    for (const Media& m : stored().files) {
      if (!fs::exists(m.source)) return false;
    }
    return true;
  }
  // The success answer carries the count of media in the transfer, including media already absent.
  nlohmann::json answer(uint64_t deleted) {
    return nlohmann::json{{"deleted", deleted}, {"transferId", transfer_id_}};
  }

  testing::TempDir dir_;
  testing::ManualClock clock_;
  testing::SystemFixture system_;
  std::shared_ptr<Engine> engine_;
  fs::path card_;
  std::string transfer_id_;
};

TEST_F(SourceDeletionTest, DeletesEverySourceAndRecordsIt) {
  const std::string command = new_uuid_v4();
  Result<nlohmann::json> result = remove(command);
  ASSERT_TRUE(result.ok()) << result.error();
  // Compares the serialised text, so the key order (deleted, then transferId) is part of what is
  // checked.
  EXPECT_EQ(format_json_text(*result), "{\"deleted\":3,\"transferId\":\"" + transfer_id_ + "\"}");
  for (const Media& m : stored().files) {
    EXPECT_FALSE(fs::exists(m.source)) << m.name;
    EXPECT_TRUE(fs::exists(engine_->cache_root() / transfer_id_ / m.id)) << "cache kept";
  }
  Transfer after = stored();
  EXPECT_TRUE(after.sourceMediaDeleted);
  EXPECT_EQ(after.sourceMediaDeletedCount, 3u);
  // The status is left as it was after copying.
  EXPECT_EQ(after.status, "ready");

  // A replay answers what was kept; a new command answers from the record and
  // leaves whatever is on the card alone.
  write_file(source_of(0), "put back by hand");
  // A replay of the same command id returns the answer stored with that command.
  EXPECT_EQ(*remove(command), answer(3));
  const std::string second = new_uuid_v4();
  // A fresh command on an already-deleted transfer answers from the sourceMediaDeleted record and
  // deletes nothing, which is why the file put back survives.
  EXPECT_EQ(*remove(second), answer(3));
  EXPECT_EQ(read_file(source_of(0)), "put back by hand");
  // Two rows, one for each distinct command id.
  EXPECT_EQ(testing::count_rows(*engine_, "commands"), 2);
  EXPECT_EQ(*remove(second), answer(3));
}

TEST_F(SourceDeletionTest, RefusalsDeleteNothing) {
  struct Case {
    const char* what;
    std::function<void(SourceDeletionTest&)> arrange;
    std::function<std::string(SourceDeletionTest&)> expected;
  };
  // fixed returns a constant message. named appends a medium's stored name, read only when the
  // case runs.
  auto fixed = [](std::string text) { return [text](SourceDeletionTest&) { return text; }; };
  auto named = [](std::string prefix, size_t index) {
    return [prefix, index](SourceDeletionTest& t) { return prefix + t.stored().files[index].name; };
  };
  const Case cases[] = {
      {"card removed", [](SourceDeletionTest& t) { t.remove_card(); },
       fixed("Carte SD absente. Réinsérez-la pour supprimer les médias")},
      {"local copy deleted", [](SourceDeletionTest& t) { fs::remove(t.copy_of(1)); },
       named("Copie locale absente : ", 1)},
      {"local copy replaced by a folder",
       [](SourceDeletionTest& t) {
         fs::remove(t.copy_of(2));
         fs::create_directory(t.copy_of(2));
       },
       named("Copie locale non conforme : ", 2)},
      {"local copy replaced by a link",
       [](SourceDeletionTest& t) {
         fs::path copy = t.copy_of(0);
         fs::rename(copy, copy.string() + ".moved");
         fs::create_symlink(copy.string() + ".moved", copy);
       },
       named("Copie locale non conforme : ", 0)},
      {"local copy of another length",
       [](SourceDeletionTest& t) { write_file(t.copy_of(1), "short"); },
       named("Copie locale non conforme : ", 1)},
      {"local copy with one byte changed",
       [](SourceDeletionTest& t) {
         std::string content = read_file(t.copy_of(1));
         // Flipping one bit keeps the length, so only a comparison of content can catch it.
         content[0] ^= 1;
         write_file(t.copy_of(1), content);
       },
       named("Copie locale non conforme : ", 1)},
      {"source edited", [](SourceDeletionTest& t) { write_file(t.source_of(2), "edited"); },
       named("Le média source a changé : ", 2)},
      {"source touched by one millisecond",
       [](SourceDeletionTest& t) {
         fs::path source = t.source_of(1);
         // Length and content stay the same; only the modification time moves by one millisecond,
         // and that alone is refused.
         fs::last_write_time(source, fs::last_write_time(source) + std::chrono::milliseconds(1));
       },
       named("Le média source a changé : ", 1)},
      {"source replaced by a link to the same content and time",
       [](SourceDeletionTest& t) {
         fs::path source = t.source_of(0);
         fs::rename(source, source.string() + ".moved");
         // Read through the link, the bytes and time are unchanged, yet the test expects the
         // source to count as changed.
         fs::create_symlink(source.string() + ".moved", source);
       },
       named("Le média source a changé : ", 0)},
      {"cache cleaned without a receipt",
       [](SourceDeletionTest& t) {
         // Cache cleaned and status completed, but no cleanupReceipt: the copies cannot be checked
         // locally and nothing stands in for them.
         ASSERT_TRUE(update_transfer(*t.engine_, t.transfer_id_, [](Transfer& r) {
           r.cacheCleaned = true;
           r.status = "completed";
         }));
       },
       fixed("Confirmation distante de la copie absente")},
      {"cache cleaned before completion",
       [](SourceDeletionTest& t) {
         // A receipt is present but the status is not completed, and this is refused the same way.
         // AfterCleanUpTheReceiptStandsForTheCopies shows the accepted combination.
         ASSERT_TRUE(update_transfer(*t.engine_, t.transfer_id_, [](Transfer& r) {
           r.cacheCleaned = true;
           r.cleanupReceipt = nlohmann::json::object();
         }));
       },
       fixed("Confirmation distante de la copie absente")},
      {"a source that is the card root itself",
       [](SourceDeletionTest& t) {
         std::string root = t.card_.string();
         // A source equal to the card root itself must be refused as outside the card.
         ASSERT_TRUE(update_transfer(*t.engine_, t.transfer_id_,
                                     [&](Transfer& r) { r.files[2].source = root; }));
       },
       fixed("Chemin source hors de la carte SD")},
      {"a medium not copied",
       [](SourceDeletionTest& t) {
         ASSERT_TRUE(update_transfer(*t.engine_, t.transfer_id_,
                                     [](Transfer& r) { r.files[2].copied = false; }));
       },
       fixed("La copie locale complète doit être vérifiée avant toute suppression")},
      {"a medium copied without a hash",
       [](SourceDeletionTest& t) {
         ASSERT_TRUE(update_transfer(*t.engine_, t.transfer_id_,
                                     [](Transfer& r) { r.files[0].sha256.reset(); }));
       },
       fixed("La copie locale complète doit être vérifiée avant toute suppression")},
  };
  int number = 0;
  for (const Case& c : cases) {
    // Each case gets a transfer of its own files on the card.
    const std::string folder = "case" + std::to_string(number++) + "/";
    transfer_id_ = make_transfer_of({folder + "1.JPG", folder + "2.JPG", folder + "3.MP4"}, true);
    c.arrange(*this);
    // Computed after arrange, because a case may rewrite the stored files.
    std::string expected = c.expected(*this);
    Result<nlohmann::json> result = remove(new_uuid_v4());
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), expected) << c.what;
    // Remounts the card that the first case unmounts, before checking that the sources survive.
    insert_card();
    EXPECT_FALSE(stored().sourceMediaDeleted) << c.what;
    for (const Media& m : stored().files) {
      // The card root always exists, so the presence check skips the source that was pointed at
      // it.
      if (m.source != card_.string()) {
        EXPECT_TRUE(fs::exists(m.source)) << c.what << " " << m.name;
      }
    }
  }
  // No refusal records a command, so the same id sent again would be judged afresh.
  EXPECT_EQ(testing::count_rows(*engine_, "commands"), 0);
}

TEST_F(SourceDeletionTest, ChecksBeforeTheReplayLookup) {
  std::string fixed_disk = make_transfer_of({"fixed/A.JPG"}, /*removable=*/false);
  Result<nlohmann::json> r = remove(new_uuid_v4(), fixed_disk);
  ASSERT_FALSE(r.ok());
  // A transfer created with removable false is refused with its own message.
  EXPECT_EQ(r.error(), "La source de ce transfert n'est pas une carte SD amovible");

  // An unknown transfer id gives the database's no-rows error.
  EXPECT_EQ(remove(new_uuid_v4(), new_uuid_v4()).error(), kQueryReturnedNoRows);
  // rfind at position 0 tests that the error begins with the prefix.
  EXPECT_EQ(remove("not-a-uuid").error().rfind("invalid UUID", 0), 0u);

  // A finished command still needs the card; under another transfer it conflicts.
  const std::string command = new_uuid_v4();
  ASSERT_TRUE(remove(command).ok());
  remove_card();
  // The card check comes before the replay lookup: even a command already answered fails while the
  // card is out.
  EXPECT_EQ(remove(command).error(), "Carte SD absente. Réinsérez-la pour supprimer les médias");
  insert_card();
  std::string other = make_transfer_of({"other/A.JPG"}, true);
  // A command id already used for one transfer conflicts when it is sent for another.
  EXPECT_EQ(remove(command, other).error(), "Conflit de commande");
  // The id forms are kept as written: the upper-case form is another command.
  std::string upper = command;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(remove(upper, other).ok());
}

TEST_F(SourceDeletionTest, HandDeletedFilesCountAsAbsent) {
  // The medium removed by hand before the call still counts in deleted, which stays 3.
  fs::remove(source_of(1));
  Result<nlohmann::json> r = remove(new_uuid_v4());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, answer(3));
}

TEST_F(SourceDeletionTest, AFailedDeletionIsFinishedBySendingItAgain) {
  // The second photo sits in a folder that cannot be written: its deletion fails.
  transfer_id_ = make_transfer_of({"x/A.JPG", "locked/B.JPG", "x/C.JPG"}, true);
  const fs::path locked = source_of(1).parent_path();
  // Read and execute only: files inside can be read but not unlinked, so the deletion of B fails.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string command = new_uuid_v4();
  // Starts as an error so that r holds a value until the wrapped call assigns it.
  Result<nlohmann::json> r = Error{"not run"};
  testing::run_without_file_override([&] { r = remove(command); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Suppression impossible : locked/B.JPG");
  // Deletion goes in file order and stops at the first failure: A is gone, while B and C remain.
  EXPECT_FALSE(fs::exists(source_of(0)));
  EXPECT_TRUE(fs::exists(source_of(1)));
  EXPECT_TRUE(fs::exists(source_of(2)));
  EXPECT_FALSE(stored().sourceMediaDeleted);
  // A partial deletion records neither the flag nor the command.
  EXPECT_EQ(testing::count_rows(*engine_, "commands"), 0);

  fs::permissions(locked, fs::perms::owner_all);
  // The same command id is sent again. A is already gone but still counts, so the answer is 3.
  r = remove(command);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, answer(3));
  EXPECT_TRUE(stored().sourceMediaDeleted);
}

TEST_F(SourceDeletionTest, AFailedFinalTransactionKeepsTheDeletionsAndRecordsNothing) {
  auto exec = [&](const char* sql) {
    // Holds the queue's lock while running raw SQL on its connection.
    Queue::Guard guard = engine_->queue.lock();
    ASSERT_EQ(sqlite3_exec(guard.db(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  };
  // A temporary trigger aborts every insert into commands, which makes the final transaction fail
  // after the files are deleted.
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON commands BEGIN SELECT RAISE(ABORT,'no'); END");
  const std::string command = new_uuid_v4();
  ASSERT_FALSE(remove(command).ok());
  // The file deleted before the failing transaction stays deleted, and nothing is recorded.
  EXPECT_FALSE(fs::exists(source_of(0)));
  EXPECT_FALSE(stored().sourceMediaDeleted);
  EXPECT_EQ(testing::count_rows(*engine_, "commands"), 0);

  exec("DROP TRIGGER refuse");
  // A retry with the same id finishes and counts the already-deleted files.
  Result<nlohmann::json> r = remove(command);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, answer(3));
}

TEST_F(SourceDeletionTest, AfterCleanUpTheReceiptStandsForTheCopies) {
  ASSERT_TRUE(update_transfer(*engine_, transfer_id_, [](Transfer& r) {
    r.status = "completed";
    r.cacheCleaned = true;
    r.cleanupReceipt = nlohmann::json{{"ok", true}};
  }));
  // With every cached copy removed, the call still succeeds: the receipt, together with a
  // completed status and cacheCleaned, replaces the local-copy checks.
  fs::remove_all(engine_->cache_root() / transfer_id_);
  Result<nlohmann::json> r = remove(new_uuid_v4());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, answer(3));
}

}  // namespace
}  // namespace tessel
