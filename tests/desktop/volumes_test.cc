#include "desktop/volumes.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "desktop/hashing.h"
#include "system_fixture.h"

namespace fs = std::filesystem;

namespace tessel {
namespace {

using testing::mount_line;
using testing::SystemFixture;

struct Expected {
  std::string mount_point;
  std::string name;
  uint64_t free_bytes;
};

TEST(ListRemovableSources, KeepsMountedRemovableCardsInMountTableOrder) {
  SystemFixture system;
  system.disk("sda", "8:0", "0");  // the computer's own disk
  system.partition("sda", "sda1", "8:1");
  system.disk("sdb", "8:16", "1");  // a labelled card, mounted twice
  system.partition("sdb", "sdb1", "8:17");
  system.label("CARD\\x201", "sdb1");
  system.disk("sdc", "8:32", "1", "0");  // empty reader slot
  system.disk("sr0", "11:0", "1");       // CD drive
  system.label("DISC", "sr0");
  system.disk("mmcblk0", "179:0", "0");  // SD card in a built-in reader, unlabelled
  system.mmc_type("mmcblk0", "SD");
  system.partition("mmcblk0", "mmcblk0p1", "179:1");
  system.disk("mmcblk1", "179:32", "0");  // soldered eMMC storage
  system.mmc_type("mmcblk1", "MMC");
  system.partition("mmcblk1", "mmcblk1p2", "179:34");
  system.disk("sdd", "8:48", "1");  // a card formatted without partitions
  system.label("\\xffRAW", "sdd");

  system.mountinfo(mount_line(21, "8:1", "/", "/", "ext4") +
                   mount_line(22, "0:25", "/", "/tmp", "tmpfs") +
                   mount_line(23, "8:17", "/", "/media/pilot/CARD\\0401", "vfat") +
                   mount_line(24, "8:32", "/", "/media/pilot/empty", "vfat") +
                   mount_line(25, "11:0", "/", "/media/cdrom", "iso9660") +
                   mount_line(26, "179:1", "/", "/media/sd", "exfat") +
                   mount_line(27, "179:34", "/", "/home", "ext4") +
                   mount_line(28, "8:17", "/DCIM", "/srv/dcim", "vfat") +
                   mount_line(29, "8:17", "/", "/mnt/card", "vfat") +
                   mount_line(30, "8:48", "/", "/media/raw\xff", "vfat"));
  system.free_bytes("/media/pilot/CARD 1", 1000);
  system.free_bytes("/mnt/card", 1000);
  system.free_bytes("/media/sd", 7);
  // No free space for /media/raw\xff: the query fails and reads 0.

  const Expected expected[] = {
      {"/media/pilot/CARD 1", "CARD 1 (/media/pilot/CARD 1)", 1000},
      {"/media/sd", " (/media/sd)", 7},
      {"/mnt/card", "CARD 1 (/mnt/card)", 1000},
      {"/media/raw\xff", "\xEF\xBF\xBDRAW (/media/raw\xEF\xBF\xBD)", 0},
  };
  std::vector<SourceVolume> volumes = list_removable_sources(system.view());
  ASSERT_EQ(volumes.size(), std::size(expected));
  for (size_t i = 0; i < volumes.size(); ++i) {
    SCOPED_TRACE(expected[i].mount_point);
    EXPECT_EQ(volumes[i].path, fs::path(expected[i].mount_point));
    EXPECT_EQ(volumes[i].name, expected[i].name);
    EXPECT_EQ(volumes[i].freeBytes, expected[i].free_bytes);
  }
  EXPECT_EQ(volumes[0].id, hash_sha256_hex("/media/pilot/CARD 1"));
  EXPECT_EQ(volumes[3].id, hash_sha256_hex("/media/raw\xEF\xBF\xBD"));
  EXPECT_NE(volumes[0].id, volumes[2].id);
}

TEST(ListRemovableSources, ReadsTheSystemAfreshOnEveryCall) {
  SystemFixture system;
  system.disk("sdb", "8:16", "1");
  system.partition("sdb", "sdb1", "8:17");
  system.mountinfo(mount_line(23, "8:17", "/", "/media/card", "vfat"));
  EXPECT_EQ(list_removable_sources(system.view()).size(), 1u);

  system.mountinfo(mount_line(21, "8:1", "/", "/", "ext4"));
  EXPECT_TRUE(list_removable_sources(system.view()).empty());

  SystemView missing = system.view();
  missing.mountinfo = "/nonexistent/mountinfo";
  EXPECT_TRUE(list_removable_sources(missing).empty());
}

TEST(ListRemovableSources, LeavesOutTheDiskTheSystemRunsFrom) {
  // A computer started from an SD card: its own card is never offered, a
  // second card is.
  SystemFixture system;
  system.disk("mmcblk0", "179:0", "0");
  system.mmc_type("mmcblk0", "SD");
  system.partition("mmcblk0", "mmcblk0p1", "179:1");
  system.partition("mmcblk0", "mmcblk0p2", "179:2");
  system.disk("sda", "8:0", "1");
  system.partition("sda", "sda1", "8:1");
  system.mountinfo(mount_line(21, "179:2", "/", "/", "ext4") +
                   mount_line(22, "179:1", "/", "/boot/firmware", "vfat") +
                   mount_line(23, "8:1", "/", "/media/card", "vfat"));
  std::vector<SourceVolume> volumes = list_removable_sources(system.view());
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].path, "/media/card");
}

TEST(SerializeSourceVolume, WritesThreeKeysInByteOrderWithoutThePath) {
  SourceVolume volume{"ab12", "CARD1 (/media/card)", "/media/card", 18446744073709551615u};
  EXPECT_EQ(serialize_source_volume(volume).dump(),
            R"j({"freeBytes":18446744073709551615,"id":"ab12","name":"CARD1 (/media/card)"})j");
}

TEST(IsMediaFile, ComparesTheLastExtensionLowerCased) {
  const std::pair<const char*, bool> cases[] = {
      {"IMG_0001.JPG", true},
      {"clip.MTS", true},
      {"a.b.mp4", true},
      {"x.tar.mov", true},
      {"/card/DCIM/p.jpeg", true},
      {"v.Avi", true},
      {"i.png", true},
      {"..jpg", true},
      {"notes.txt", false},
      {".jpg", false},
      {"photo.jpeg.bak", false},
      {"raw.cr2", false},
      {"noextension", false},
      {"x.jpg.txt", false},
      {"ends.", false},
      {"dir.jpg/file", false},
      {"x.jp\xffg", false},
      {"x.JPG\xcc\x81", false},
  };
  for (const auto& [name, media] : cases) {
    EXPECT_EQ(is_media_file(name), media) << name;
  }
}

TEST(IsPathUnder, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  const Case cases[] = {
      {"/media/card/DCIM/a.jpg", "/media/card", true},
      {"/media/card", "/media/card", true},
      {"/media/card/a.jpg", "/media/card/", true},
      {"/media/card/a.jpg", "/", true},
      {"/media/card2/a.jpg", "/media/card", false},
      {"/media/car", "/media/card", false},
      {"/media", "/media/card", false},
      {"/other/card/a.jpg", "/media/card", false},
      {"/media/card/a.jpg", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_path_under(c.path, c.root), c.under) << c.path << " under " << c.root;
  }
}

TEST(PathText, ReplacesEachBrokenSequenceWithOneReplacementCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain/é/日本/\xF0\x9F\x93\xB7", "plain/é/日本/\xF0\x9F\x93\xB7"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xE6\x97"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // truncated sequence: one U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"end\xF0\x9F\x93", "end\xEF\xBF\xBD"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(path_text(fs::path(bytes)), text) << bytes;
  }
}

TEST(ReadFreeSpace, AnswersForAFolderAndFailsForAMissingPath) {
  Result<uint64_t> free = read_free_space(fs::temp_directory_path());
  ASSERT_TRUE(free.ok()) << free.error();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(read_free_space("/nonexistent/folder").ok());
}

}  // namespace
}  // namespace tessel
