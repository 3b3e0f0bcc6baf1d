/*
 * Exercises the media listing, where select_media walks a folder and returns a MediaListing whose
 * "files" entries carry an id, a name relative to the root and a size. Each listed file is also
 * recorded as a Media entry in the bridge state's selections map under its id. The fixture builds
 * an engine and a bridge state over a temporary folder for each process, with a folder-picker seam
 * that returns whatever picked_ holds at call time. The tests check which files are offered, the
 * depth and count bounds, failures that leave the selections untouched, and the scan and choose
 * actions that end in the same listing.
 */
#include "bridge/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../desktop/system_fixture.h"
#include "desktop/clock.h"
#include "desktop/hashing.h"
#include "desktop/uuid.h"

namespace fs = std::filesystem;

namespace tessel {
namespace {

const std::string kTooManyFiles = "Sélection limitée à 10 000 fichiers";
const std::string kTooManySelections =
    "Trop de sélections ouvertes. Relancez l\u2019Agent hors transfert.";

// Permission bits do not stop root: the listing runs where they do.
Result<MediaListing> select_media_without_override(BridgeState& state, const fs::path& root) {
  // The result is seeded with an error, so it stays a failure unless the lambda really assigns it.
  Result<MediaListing> result = Error{"not run"};
  testing::run_without_file_override([&] { result = select_media(state, root); });
  return result;
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical resolves a temporary folder reached through a symlink, so paths built from dir_
    // can be compared with the canonical sources the listing records; the pid keeps parallel test
    // processes apart.
    dir_ = fs::canonical(fs::temp_directory_path()) / ("listing_test_" + std::to_string(getpid()));
    // Clears anything left by an earlier run that had the same pid before the tree is recreated.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "card");
    Config config{"novatrail-tessel-test", "http://127.0.0.1:5173", "http://127.0.0.1:9", true};
    // The engine's state lives under dir_, so TearDown's remove_all removes it too.
    Result<std::shared_ptr<Engine>> engine =
        make_engine(dir_ / "state", config, std::string(40, 'k'));
    ASSERT_TRUE(engine.ok()) << engine.error();
    BridgeSeams seams;
    // The seam reads picked_ when it is called, so a test can set it after SetUp; an empty
    // optional acts as a cancelled dialog.
    seams.pick_media_folder = [this] { return picked_; };
    state_ = new_bridge_state(*engine, std::move(seams));
  }
  void TearDown() override {
    // Releases the bridge state before the folder its engine uses is removed.
    state_.reset();
    fs::remove_all(dir_);
  }

  void write(const std::string& relative, const std::string& content) {
    fs::create_directories((dir_ / relative).parent_path());
    // Binary mode writes the content byte for byte, and an empty string gives an empty file.
    std::ofstream(dir_ / relative, std::ios::binary) << content;
  }
  // Folder `relative` with `count` one-byte media files.
  void write_many(const std::string& relative, int count) {
    // Creates files named 0.jpg up to count-1.jpg, each holding the single byte x.
    for (int i = 0; i < count; ++i) write(relative + "/" + std::to_string(i) + ".jpg", "x");
  }
  size_t selections() {
    // Reads the map size under selections_mutex.
    std::lock_guard<std::mutex> lock(state_->selections_mutex);
    return state_->selections.size();
  }
  static std::vector<std::string> names(const MediaListing& listing) {
    std::vector<std::string> out;
    for (const auto& file : listing["files"]) out.push_back(file["name"].get<std::string>());
    // Sorting makes comparisons independent of the order in which the walk visits entries.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::optional<fs::path> picked_;
  std::shared_ptr<BridgeState> state_;
};

// The expected names show that only non-empty regular files with a media extension are offered,
// matched without regard to case (a.JPG); empty.jpg, notes.txt and both symlinks are left out,
// while the folder named folder.mov is entered.
TEST_F(ListingTest, OffersRegularMediaFilesWithTheirRecords) {
  write("card/a.JPG", "abc");
  write("card/DCIM/100CAM/b.mp4", "12345");
  write("card/empty.jpg", "");
  write("card/notes.txt", "text");
  write("card/folder.mov/c.png", "pp");
  // A backslash in a file name is listed as a slash, giving back/slash.jpg.
  write("card/back\\slash.jpg", "s");
  // The byte \xff is not valid UTF-8, so the name is listed with U+FFFD in its place while the
  // recorded source keeps the raw byte.
  write("card/x\xff.avi", "v");
  write("outside/d.jpg", "d");
  fs::create_symlink("a.JPG", dir_ / "card/link.jpg");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "card/outside-link");
  fs::create_directory_symlink(dir_ / "card", dir_ / "card-link");
  // Access and modification times are both set to 1700000000 s plus 987654321 ns, and the record
  // keeps milliseconds: 1700000000987.
  const timespec times[2] = {{1700000000, 987654321}, {1700000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "card/DCIM/100CAM/b.mp4").c_str(), times, 0), 0);

  // Given through a link: the sources are canonical all the same.
  Result<MediaListing> listing = select_media(*state_, dir_ / "card-link");
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ(names(*listing),
            (std::vector<std::string>{"DCIM/100CAM/b.mp4", "a.JPG", "back/slash.jpg",
                                      "folder.mov/c.png", "x\xEF\xBF\xBD.avi"}));

  std::lock_guard<std::mutex> lock(state_->selections_mutex);
  // One selection per listed file, five in all.
  ASSERT_EQ(state_->selections.size(), 5u);
  for (const auto& file : (*listing)["files"]) {
    // Each file entry has exactly three members: id, name and size.
    ASSERT_EQ(file.size(), 3u);
    std::string id = file["id"].get<std::string>();
    Result<UuidBytes> uuid = parse_uuid(id);
    ASSERT_TRUE(uuid.ok()) << id;
    // The id survives a parse and format round trip, so it is already in the canonical text form.
    EXPECT_EQ(format_uuid(*uuid), id);
    // Index 14 is the UUID version digit, so every id is version 4.
    EXPECT_EQ(id[14], '4');
    const Media& medium = state_->selections.at(id);
    EXPECT_EQ(medium.name, file["name"]);
    EXPECT_EQ(medium.size, file["size"]);
    // A fresh selection has no hash, copy or verify results yet.
    EXPECT_FALSE(medium.sha256 || medium.copied || medium.verified || medium.copyMs ||
                 medium.verifyMs);
  }
  // Returns an empty Media when no selection has that name, which makes the checks below fail.
  auto find = [&](const std::string& name) {
    for (const auto& [id, medium] : state_->selections) {
      if (medium.name == name) return medium;
    }
    return Media{};
  };
  Media b = find("DCIM/100CAM/b.mp4");
  // The source lies under card, not under card-link, the path the listing was given.
  EXPECT_EQ(b.source, (dir_ / "card/DCIM/100CAM/b.mp4").native());
  EXPECT_EQ(b.size, 5u);
  EXPECT_TRUE(b.modified == 1700000000987u);
  // Looked up by the replaced name, the source still holds the raw \xff byte.
  EXPECT_EQ(find("x\xEF\xBF\xBD.avi").source, (dir_ / "card/x\xff.avi").native());
}

TEST_F(ListingTest, WalksDownToDepthTwenty) {
  std::string folders = "card";
  // Nineteen nested d folders make at20.jpg the 20th path component below card, and at21.jpg the
  // 21st.
  for (int depth = 1; depth < 20; ++depth) folders += "/d";
  write(folders + "/at20.jpg", "x");
  write(folders + "/d/at21.jpg", "x");
  // A folder at depth 20 is not entered, so one that is unreadable does no harm.
  write(folders + "/locked/at21.jpg", "x");
  fs::permissions(dir_ / folders / "locked", fs::perms::none);

  Result<MediaListing> listing = select_media_without_override(*state_, dir_ / "card");
  ASSERT_TRUE(listing.ok()) << listing.error();
  ASSERT_EQ(names(*listing).size(), 1u);
  // substr(5) drops the leading "card/", leaving the name relative to the root.
  EXPECT_EQ(names(*listing)[0], folders.substr(5) + "/at20.jpg");
}

TEST_F(ListingTest, RootThatIsAMediaFileIsOneFileWithAnEmptyName) {
  write("card/a.JPG", "abc");
  Result<MediaListing> listing = select_media(*state_, dir_ / "card/a.JPG");
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ((*listing)["files"].size(), 1u);
  // A root that is itself a media file is listed relative to itself, so its one name is empty.
  EXPECT_EQ(names(*listing), std::vector<std::string>{""});
  EXPECT_EQ((*listing)["files"][0]["size"], 3);
}

TEST_F(ListingTest, MissingRootFailsWithTheFileSystemText) {
  Result<MediaListing> listing = select_media(*state_, dir_ / "nowhere");
  ASSERT_FALSE(listing.ok());
  // The error is the operating system's message for the failed call, with nothing added.
  EXPECT_EQ(listing.error(), "No such file or directory");
}

TEST_F(ListingTest, UnreadableSubfolderFailsTheWholeListing) {
  write("card/a.jpg", "a");
  write("card/z.jpg", "z");
  write("card/locked/b.jpg", "b");
  fs::permissions(dir_ / "card/locked", fs::perms::none);

  Result<MediaListing> listing = select_media_without_override(*state_, dir_ / "card");
  // Permissions are restored before any assertion, so TearDown can still remove the folder when an
  // assertion ends the test early.
  fs::permissions(dir_ / "card/locked", fs::perms::owner_all);
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error(), "Permission denied");
  // Nothing is recorded, not even the readable a.jpg: a listing that fails part way leaves the
  // selections unchanged.
  EXPECT_EQ(selections(), 0u);
}

TEST_F(ListingTest, ListsAtMostTenThousandFiles) {
  // 10000 files sit exactly at the bound, which is still allowed.
  write_many("card/DCIM", 10000);
  Result<MediaListing> full = select_media(*state_, dir_ / "card");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ((*full)["files"].size(), 10000u);

  write("card/one-more.jpg", "x");
  Result<MediaListing> over = select_media(*state_, dir_ / "card");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kTooManyFiles);
  // The refused listing adds nothing, and the 10000 entries are those of the first listing.
  EXPECT_EQ(selections(), 10000u);
}

TEST_F(ListingTest, SelectionMapHoldsAtMostThirtyThousandEntries) {
  {
    std::lock_guard<std::mutex> lock(state_->selections_mutex);
    // 29000 placeholder entries leave room for exactly 1000 more below the bound of 30000.
    for (int i = 0; i < 29000; ++i) state_->selections["earlier-" + std::to_string(i)] = Media{};
  }
  // 1001 files would bring the map to 30001, so the whole listing is refused and none of its files
  // is added.
  write_many("card", 1001);
  Result<MediaListing> over = select_media(*state_, dir_ / "card");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kTooManySelections);
  EXPECT_EQ(selections(), 29000u);

  // With 1000 files the map reaches exactly 30000, which is allowed.
  fs::remove(dir_ / "card/0.jpg");
  Result<MediaListing> fits = select_media(*state_, dir_ / "card");
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(selections(), 30000u);

  write("single/a.jpg", "a");
  Result<MediaListing> one = select_media(*state_, dir_ / "single");
  // The map is full, so even a single file is refused.
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error(), kTooManySelections);

  fs::create_directory(dir_ / "empty");
  Result<MediaListing> none = select_media(*state_, dir_ / "empty");
  ASSERT_TRUE(none.ok()) << none.error();
  // An empty folder still succeeds with an empty file list and adds nothing, even with the map
  // full.
  EXPECT_EQ(none->dump(), R"({"files":[]})");
  EXPECT_EQ(selections(), 30000u);
}

TEST_F(ListingTest, EveryListingGivesNewIdsThatStayValid) {
  write("card/a.jpg", "a");
  Result<MediaListing> first = select_media(*state_, dir_ / "card");
  Result<MediaListing> second = select_media(*state_, dir_ / "card");
  ASSERT_TRUE(first.ok() && second.ok());
  std::string first_id = (*first)["files"][0]["id"], second_id = (*second)["files"][0]["id"];
  // Listing the same folder again gives fresh ids, and the earlier id stays in the map, pointing
  // to the same source.
  EXPECT_NE(first_id, second_id);
  std::lock_guard<std::mutex> lock(state_->selections_mutex);
  EXPECT_EQ(state_->selections.at(first_id).source, state_->selections.at(second_id).source);
}

TEST(FindSourceById, MatchesTheSourceIdStringExactly) {
  std::vector<SourceVolume> sources = {{"aa", "A (/a)", "/a", 1}, {"bb", "B (/b)", "/b", 2}};
  // Matching is exact and case-sensitive; a sourceId that is not a string, a missing sourceId, or
  // a body that is not an object gives no match.
  const std::pair<nlohmann::json, const char*> cases[] = {
      {{{"sourceId", "bb"}}, "/b"},
      {{{"sourceId", "BB"}}, nullptr},
      {{{"sourceId", "cc"}}, nullptr},
      {{{"sourceId", 12}}, nullptr},
      {{{"sourceId", nullptr}}, nullptr},
      {nlohmann::json::object(), nullptr},
      {nlohmann::json::array({"aa"}), nullptr},
  };
  for (const auto& [body, path] : cases) {
    std::optional<SourceVolume> found = find_source_by_id(sources, body);
    if (path == nullptr) {
      EXPECT_FALSE(found) << body.dump();
    } else {
      ASSERT_TRUE(found) << body.dump();
      EXPECT_EQ(found->path, fs::path(path));
    }
  }
}

TEST_F(ListingTest, ScanListsTheInsertedCardNamedBySourceId) {
  // The system shows one removable card, mounted at <dir>/card.
  write("sys/sdb/dev", "8:16\n");
  // These files fake a block device 8:16 that is removable and has a size, and the mountinfo line
  // mounts that same 8:16 at dir_/card.
  write("sys/sdb/removable", "1\n");
  write("sys/sdb/size", "1000\n");
  write("mountinfo", "30 1 8:16 / " + (dir_ / "card").native() + " rw - vfat x rw\n");
  // Pointing the system-view seams into dir_ makes the scan read these files instead of the real
  // system.
  state_->seams.system_view.mountinfo = dir_ / "mountinfo";
  state_->seams.system_view.sys_block = dir_ / "sys";
  state_->seams.system_view.by_label = dir_ / "labels";
  state_->seams.system_view.dev_root = dir_ / "dev";
  state_->seams.system_view.free_space = [](const fs::path&) -> Result<uint64_t> { return 0; };
  write("card/DCIM/a.jpg", "a");
  // The source id the scan expects is the SHA-256 hex of the mount path.
  std::string card_id = hash_sha256_hex((dir_ / "card").native());

  Result<MediaListing> listing = scan_action(*state_, {{"sourceId", card_id}});
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ(names(*listing), std::vector<std::string>{"DCIM/a.jpg"});

  // The card is removed.
  write("mountinfo", "");
  Result<MediaListing> removed = scan_action(*state_, {{"sourceId", card_id}});
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Support absent");
}

TEST_F(ListingTest, ChooseListsThePickedFolderAndACancelListsNothing) {
  write("card/a.jpg", "a");
  // picked_ is empty, so the picker reports a cancel; that is a success with no files, not an
  // error, and nothing is recorded.
  Result<MediaListing> cancelled = choose_action(*state_, nlohmann::json::object());
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_EQ(cancelled->dump(), R"({"files":[]})");
  EXPECT_EQ(selections(), 0u);

  picked_ = dir_ / "card";
  Result<MediaListing> chosen = choose_action(*state_, nlohmann::json::object());
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(names(*chosen), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(selections(), 1u);
}

}  // namespace
}  // namespace tessel
