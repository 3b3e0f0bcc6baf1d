/*
 * Tests find_removable_root, which returns the mount point of the volume that holds every listed
 * medium. The first test passes hand-built SourceVolume lists and checks them against a temporary
 * tree of folders plus one directory link. The second passes a SystemView that points at a fake
 * mount table and block-device folder, and counts free-space queries to see whether volumes were
 * listed at all. Media paths are only strings: no medium file is ever created, so the lookup is
 * judged on paths alone.
 */
#include "source_cleanup/card_lookup.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace tessel {
namespace {

class CardLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical removes any link in the temporary folder's own path, so expected roots built from
    // root_ equal the canonical roots the lookup returns. The process id keeps parallel runs
    // apart.
    root_ =
        fs::canonical(fs::temp_directory_path()) / ("card_lookup_test_" + std::to_string(getpid()));
    // Clears leftovers from an earlier run that had the same process id.
    fs::remove_all(root_);
    for (const char* dir : {"card1/DCIM", "card2", "card", "card10", "fixed/photos"}) {
      fs::create_directories(root_ / dir);
    }
    // mnt-card1 reaches card1 only through this link, for the case that expects the canonical
    // card1 root back.
    fs::create_directory_symlink(root_ / "card1", root_ / "mnt-card1");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds media with only their source set, under root_; the named files are not created.
  std::vector<Media> media(std::initializer_list<const char*> relative) const {
    std::vector<Media> list;
    for (const char* name : relative) {
      Media medium;
      medium.source = (root_ / name).native();
      list.push_back(medium);
    }
    return list;
  }
  SourceVolume volume(const std::string& relative) const {
    SourceVolume v;
    v.path = root_ / relative;
    return v;
  }

  fs::path root_;
};

TEST_F(CardLookupTest, FindsTheFirstVolumeThatHoldsEveryMedium) {
  struct Case {
    const char* what;
    std::vector<Media> media;
    std::vector<SourceVolume> volumes;
    std::optional<fs::path> root;
  };
  const Case cases[] = {
      {"empty media list", {}, {volume("card1")}, std::nullopt},
      {"every medium on one card, mounted through a link: its canonical root",
       media({"card1/DCIM/a.jpg", "card1/b.mp4"}),
       {volume("card2"), volume("mnt-card1")},
       root_ / "card1"},
      {"media from two cards",
       media({"card1/a.jpg", "card2/b.jpg"}),
       {volume("card1"), volume("card2")},
       std::nullopt},
      {"media from a folder on a fixed disk",
       media({"fixed/photos/a.jpg"}),
       {volume("card1"), volume("card2")},
       std::nullopt},
      {"a mount point that matches only part of a component",
       media({"card10/a.jpg"}),
       {volume("card")},
       std::nullopt},
      {"two volumes hold everything: the first in order wins",
       media({"card1/DCIM/a.jpg"}),
       {volume("card1/DCIM"), volume("card1")},
       root_ / "card1/DCIM"},
      {"the same, other order",
       media({"card1/DCIM/a.jpg"}),
       {volume("card1"), volume("card1/DCIM")},
       root_ / "card1"},
      {"a mount point that cannot be canonicalised is compared as written",
       media({"gone/a.jpg"}),
       {volume("gone")},
       root_ / "gone"},
  };
  for (const Case& c : cases) {
    // Streaming c.what makes a failing case name itself.
    EXPECT_EQ(find_removable_root(c.media, c.volumes), c.root) << c.what;
  }
}

TEST_F(CardLookupTest, ListsTheVolumesOnlyWhenThereAreMedia) {
  // One removable card in the mount table, mounted at card1.
  auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  write(root_ / "sys/sdb/dev", "8:16\n");
  write(root_ / "sys/sdb/removable", "1\n");
  write(root_ / "sys/sdb/size", "1000\n");
  // A mount table line for device 8:16, the number written in sys/sdb/dev, mounted at card1. The
  // labels and dev folders are left absent.
  write(root_ / "mountinfo", "30 1 8:16 / " + (root_ / "card1").native() + " rw - vfat x rw\n");
  int listings = 0;
  SystemView view;
  view.mountinfo = root_ / "mountinfo";
  view.sys_block = root_ / "sys";
  view.by_label = root_ / "labels";
  view.dev_root = root_ / "dev";
  // Each volume listed from the mount table asks for its free space, so this counter shows how
  // often volumes were listed: zero for no media, one for a single medium on card1.
  view.free_space = [&](const fs::path&) -> Result<uint64_t> {
    ++listings;
    return uint64_t{0};
  };

  EXPECT_EQ(find_removable_root({}, view), std::nullopt);
  EXPECT_EQ(listings, 0);
  EXPECT_EQ(find_removable_root(media({"card1/a.jpg"}), view), root_ / "card1");
  EXPECT_EQ(listings, 1);
}

}  // namespace
}  // namespace tessel
