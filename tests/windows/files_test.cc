// Files on Windows: metadata and times, wide paths, and the harness's lock.
#include <windows.h>

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/file_metadata.h"
#include "desktop/files.h"
#include "desktop/uuid.h"
#include "desktop/volumes.h"
#include "desktop/windows/wide_text.h"
#include "harness/harness_files.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;

// A uniquely named folder under the temporary directory, removed with all its contents when the
// object goes out of scope. Removal errors are ignored, so the destructor never throws.
class TempFolder {
 public:
  TempFolder() : path_(fs::temp_directory_path() / ("tessel-" + new_uuid_v4())) {
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void set_last_write(const fs::path& path, uint64_t intervals_since_1601) {
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder as well as a file. Only attribute
  // writing is requested.
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // FILETIME takes the low 32 bits first and the high 32 bits second.
  FILETIME time{static_cast<DWORD>(intervals_since_1601),
                static_cast<DWORD>(intervals_since_1601 >> 32)};
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
  CloseHandle(file);
}

TEST(WindowsFilesTest, MetadataOfFilesAndFolders) {
  TempFolder folder;
  fs::path file = folder.path() / L"clip\u00E9.MTS";
  std::ofstream(file, std::ios::binary) << "12345";
  // 2023-11-14T22:13:20.123456700Z: 1,700,000,000 s after 1970.
  set_last_write(file, (11'644'473'600ull + 1'700'000'000ull) * 10'000'000 + 1'234'567);
  // The time written above counts 100-ns intervals. It is the 11,644,473,600 s gap between the
  // FILETIME and Unix epochs plus 1,700,000,000 s, times 10,000,000, plus 1,234,567 intervals,
  // which read back as 123,456,700 ns.
  Result<FileMetadata> metadata = read_file_metadata(file, true);
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_TRUE(metadata->regular);
  EXPECT_FALSE(metadata->directory);
  EXPECT_EQ(metadata->size, 5u);
  EXPECT_EQ(metadata->modified_seconds, 1'700'000'000);
  EXPECT_EQ(metadata->modified_nanoseconds, 123'456'700u);

  // Before 1970: negative seconds.
  set_last_write(file, 10'000'000ull * 86'400 * 365);
  // The time written above is one 365-day year of 100-ns intervals after the FILETIME epoch, which
  // is long before the Unix epoch.
  metadata = read_file_metadata(file, false);
  ASSERT_TRUE(metadata);
  EXPECT_LT(metadata->modified_seconds, 0);  // Wine keeps it only as far back as 1901

  Result<FileMetadata> dir = read_file_metadata(folder.path(), false);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->directory);
  EXPECT_FALSE(dir->regular);
  Result<FileMetadata> missing = read_file_metadata(folder.path() / "absent", true);
  ASSERT_FALSE(missing);
  // A missing file reports the system's text for ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(missing.error(), system_error_text(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsFilesTest, WidePathsAsText) {
  // path_text turns the UTF-16 path into UTF-8, including a character outside the basic plane.
  EXPECT_EQ(path_text(fs::path(L"E:\\DCIM\\\u00E9t\u00E9\\\U0001F4F7.jpg")),
            "E:\\DCIM\\\u00E9t\u00E9\\\U0001F4F7.jpg");
  // An unpaired surrogate cannot be represented: U+FFFD.
  EXPECT_EQ(path_text(fs::path(L"E:\\a\xD800z\\b\xDFFF")), "E:\\a\uFFFDz\\b\uFFFD");
  EXPECT_EQ(path_from_record_text("E:\\\u00E9t\u00E9"), fs::path(L"E:\\\u00E9t\u00E9"));
  EXPECT_EQ(path_record_text(fs::path(L"E:\\\u00E9")), "E:\\\u00E9");
  EXPECT_TRUE(is_media_file(fs::path(L"E:\\\u00E9t\u00E9.JPG")));
  // An extension that ends in an unpaired surrogate is not taken as a media extension.
  EXPECT_FALSE(is_media_file(fs::path(L"E:\\photo.jp\xD800")));
}

TEST(WindowsFilesTest, InstanceLockKeepsASecondOpenerOut) {
  TempFolder folder;
  std::ofstream(folder.path() / "instance.lock", std::ios::binary) << "kept";
  // The lock file already exists with content, and locking opens it without rewriting it.
  Result<std::unique_ptr<InstanceLock>> first = lock_instance(folder.path());
  ASSERT_TRUE(first) << first.error();

  Result<std::unique_ptr<InstanceLock>> second = lock_instance(folder.path());
  ASSERT_FALSE(second);
  // A second lock from the same process fails with the system's text for ERROR_LOCK_VIOLATION.
  EXPECT_EQ(second.error(), system_error_text(ERROR_LOCK_VIOLATION));

  // Never truncated; others may still open it.
  std::ifstream in(folder.path() / "instance.lock", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "kept");

  // Releasing the first lock lets the next lock_instance succeed. That result is a temporary, so
  // it is released at once.
  first->reset();
  EXPECT_TRUE(lock_instance(folder.path()));
  // A root folder that does not exist is not created.
  EXPECT_FALSE(lock_instance(folder.path() / "missing-root"));
}

TEST(WindowsFilesTest, WholeFilesReadAndReplaced) {
  TempFolder folder;
  fs::path file = folder.path() / L"s\u00E9lection.json";
  // The first contents hold a CRLF and a NUL in 16 bytes. Writing the shorter text after them must
  // leave exactly those two bytes.
  ASSERT_TRUE(write_whole_file(file, std::string("{\"files\":[]}\r\n\0x", 16)));
  ASSERT_TRUE(write_whole_file(file, "{}"));
  Result<std::string> text = read_whole_file(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{}");
  EXPECT_FALSE(read_whole_file(folder.path() / "absent.json"));

  // Replaced whole, and no temporary file is left beside it.
  fs::path config = folder.path() / "config.json";
  ASSERT_TRUE(replace_file(config, "first"));
  ASSERT_TRUE(replace_file(config, std::string("second\0\n", 8)));
  EXPECT_EQ(*read_whole_file(config), std::string("second\0\n", 8));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
  // Only the two files written are in the folder, so replace_file left no temporary file behind.
  EXPECT_EQ(entries, 2u);
  // replace_file does not create a missing parent folder.
  EXPECT_FALSE(replace_file(folder.path() / "missing" / "config.json", "x"));
}

}  // namespace
}  // namespace tessel::testing
