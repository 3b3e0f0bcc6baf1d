// What the programs create for their state is of the user alone, whatever
// the umask: folders 0700, files 0600; existing folders are tightened only
// when asked.
#include "desktop/private_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "desktop/file_io.h"
#include "desktop/files.h"
#include "desktop/linux/private_files_posix.h"
#include "desktop/uuid.h"
#include "private_modes.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder, named with a random UUID, under the system temp folder. It is set
// to 0755 so a test can show that a parent it did not ask about keeps its mode. TearDown removes
// the folder and ignores errors.
class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessel-private-" + new_uuid_v4());
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms(0755));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The mode is set after writing, so the bits a case starts from do not depend on the umask.
  static void write(const fs::path& path, const std::string& text, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
  }
  fs::path dir_;
};

TEST_F(PrivateFilesTest, MissingFoldersAreMadeForTheUserAloneAndExistingOnesLeft) {
  // Mask 0277 would strip even the owner's write bit from a default folder mode, so a 0700 result
  // shows the mode is set explicitly and not left to the umask.
  for (mode_t mask : {022, 002, 000, 0277}) {
    SCOPED_TRACE(mask);
    UmaskScope umask(mask);
    fs::path top = dir_ / ("m" + std::to_string(mask));
    ASSERT_TRUE(create_private_folders(top / "a" / "b"));
    EXPECT_EQ(mode_of(top), "0700");
    EXPECT_EQ(mode_of(top / "a"), "0700");
    EXPECT_EQ(mode_of(top / "a" / "b"), "0700");
    // A trailing separator names the same folder; existing ones are kept.
    ASSERT_TRUE(create_private_folders(top / "a" / "b" / ""));
    // An existing folder keeps its 0750 when a new child is made under it.
    fs::permissions(top / "a", fs::perms(0750));
    ASSERT_TRUE(create_private_folders(top / "a" / "c"));
    EXPECT_EQ(mode_of(top / "a"), "0750");
    EXPECT_EQ(mode_of(top / "a" / "c"), "0700");
  }
  // The fixture's folder, above every path created here, still has the 0755 that SetUp gave it.
  EXPECT_EQ(mode_of(dir_), "0755");

  // A file where a folder is needed fails with "Not a directory", whether it sits in the middle of
  // the path or at its end.
  write(dir_ / "file", "x", fs::perms(0644));
  Status through_file = create_private_folders(dir_ / "file" / "cache");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error(), "Not a directory");
  Status over_file = create_private_folders(dir_ / "file");
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error(), "Not a directory");
}

TEST_F(PrivateFilesTest, RestrictToOwnerTakesAwayOnlyGroupAndOthers) {
  struct Case {
    unsigned before;
    const char* after;
  };
  // Group and other bits go, while the owner's bits stay as they are (0500 stays 0500). The setgid
  // bit survives: 02775 becomes 02700.
  for (const Case& c :
       {Case{0755, "0700"}, Case{0750, "0700"}, Case{0707, "0700"}, Case{0777, "0700"},
        Case{0700, "0700"}, Case{0500, "0500"}, Case{02775, "02700"}}) {
    SCOPED_TRACE(c.before);
    fs::path folder = dir_ / ("f" + std::to_string(c.before));
    fs::create_directories(folder / "inner");
    fs::permissions(folder / "inner", fs::perms(0755));
    write(folder / "copy", "media", fs::perms(0644));
    // Raw chmod sets the special bit in 02775 exactly as written.
    ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
    ASSERT_TRUE(restrict_to_owner(folder));
    EXPECT_EQ(mode_of(folder), c.after);
    ::chmod(folder.c_str(), 0700);
    // Nothing inside is moved, deleted or changed.
    EXPECT_EQ(read(folder / "copy"), "media");
    // Only the folder's own mode changes; the file and subfolder inside keep theirs.
    EXPECT_EQ(mode_of(folder / "copy"), "0644");
    EXPECT_EQ(mode_of(folder / "inner"), "0755");
  }
  // On a file the same call turns 0664 into 0600, and a missing path is a failure.
  write(dir_ / "file", "text", fs::perms(0664));
  ASSERT_TRUE(restrict_to_owner(dir_ / "file"));
  EXPECT_EQ(mode_of(dir_ / "file"), "0600");
  EXPECT_EQ(read(dir_ / "file"), "text");
  EXPECT_FALSE(restrict_to_owner(dir_ / "absent"));
}

TEST_F(PrivateFilesTest, FileOpenToOthersIsMadeTheUsersAlone) {
  struct Case {
    unsigned before;
    const char* after;
  };
  // Unlike restrict_to_owner, this also removes the owner's execute bit (0750 becomes 0600), while
  // a read-only 0400 is not widened.
  for (const Case& c : {Case{0644, "0600"}, Case{0666, "0600"}, Case{0604, "0600"},
                        Case{0750, "0600"}, Case{0600, "0600"}, Case{0400, "0400"}}) {
    SCOPED_TRACE(c.before);
    fs::path file = dir_ / ("q" + std::to_string(c.before));
    write(file, "rows", fs::perms(c.before));
    ASSERT_TRUE(make_file_private(file));
    EXPECT_EQ(mode_of(file), c.after);
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(read(file), "rows");
  }
  // A journal file that is not there is no failure, and stays absent; a
  // folder in a file's place is left as it is.
  ASSERT_TRUE(make_file_private(dir_ / "absent-wal"));
  EXPECT_FALSE(fs::exists(dir_ / "absent-wal"));
  fs::create_directories(dir_ / "folder");
  fs::permissions(dir_ / "folder", fs::perms(0755));
  ASSERT_TRUE(make_file_private(dir_ / "folder"));
  EXPECT_EQ(mode_of(dir_ / "folder"), "0755");
}

TEST_F(PrivateFilesTest, FilesTheProgramsWriteAreTheUsersAlone) {
  // With mask 000 a plain create would give 0666, so a 0600 result under both masks shows the mode
  // is set explicitly.
  for (mode_t mask : {022, 000}) {
    SCOPED_TRACE(mask);
    UmaskScope umask(mask);
    fs::path folder = dir_ / ("m" + std::to_string(mask));
    fs::create_directories(folder);

    // The copy pipeline's files: new, or an earlier one truncated.
    for (const char* name : {"new.part", "old.part"}) {
      // old.part starts at 0644 with other bytes, so truncating it must also bring its mode to
      // 0600.
      if (std::string(name) == "old.part") write(folder / name, "earlier", fs::perms(0644));
      Result<File> file = File::create_for_writing(folder / name);
      ASSERT_TRUE(file) << file.error();
      ASSERT_TRUE(file->write_all("abc", 3));
      ASSERT_TRUE(file->close());
      EXPECT_EQ(mode_of(folder / name), "0600") << name;
      EXPECT_EQ(read(folder / name), "abc");
    }

    // Replaced files ("config.json"), over an open one too; no temporary left.
    ASSERT_TRUE(replace_file(folder / "config.json", "{}"));
    EXPECT_EQ(mode_of(folder / "config.json"), "0600");
    write(folder / "open.json", "old", fs::perms(0644));
    ASSERT_TRUE(replace_file(folder / "open.json", "new"));
    EXPECT_EQ(mode_of(folder / "open.json"), "0600");
    EXPECT_EQ(read(folder / "open.json"), "new");

    // Files another layer fills: created empty and private; whatever
    // stands there already is left as it is.
    ASSERT_TRUE(create_private_file(folder / "queue.sqlite3"));
    EXPECT_EQ(mode_of(folder / "queue.sqlite3"), "0600");
    EXPECT_EQ(fs::file_size(folder / "queue.sqlite3"), 0u);
    write(folder / "kept.sqlite3", "rows", fs::perms(0644));
    // An existing file, empty or not, keeps its mode and bytes; only a missing one is created.
    ASSERT_TRUE(create_private_file(folder / "kept.sqlite3"));
    EXPECT_EQ(mode_of(folder / "kept.sqlite3"), "0644");
    EXPECT_EQ(read(folder / "kept.sqlite3"), "rows");
    write(folder / "empty.sqlite3", "", fs::perms(0644));
    ASSERT_TRUE(create_private_file(folder / "empty.sqlite3"));
    EXPECT_EQ(mode_of(folder / "empty.sqlite3"), "0644");

    // open_private_file without O_TRUNC (a lock file) keeps what is there.
    write(folder / "lock", "held", fs::perms(0644));
    // The flags are passed through as given, so without O_TRUNC the existing bytes stay.
    int fd = open_private_file(folder / "lock", O_WRONLY | O_CREAT);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(read(folder / "lock"), "held");
    // Eight entries match the eight names made in this pass, so no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 8);
  }
}

}  // namespace
}  // namespace tessel::testing
