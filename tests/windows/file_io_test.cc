// The copy pipeline's file layer on Windows: what is written and flushed is
// read back whole, through the unbuffered reads, whatever the length.
#include <gtest/gtest.h>

#include <random>

#include "desktop/file_io.h"
#include "desktop/uuid.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;

TEST(WindowsFileIoTest, WrittenFlushedAndReadBackWhole) {
  fs::path folder = fs::temp_directory_path() / ("tessel-" + new_uuid_v4());
  fs::create_directories(folder);
  std::mt19937 random(3);
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{4095}, size_t{4097}, size_t{(1 << 20) + 3}, size_t{3 << 20}}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    fs::path path = folder / ("part-" + std::to_string(size));
    {
      Result<File> file = File::create_for_writing(path);
      ASSERT_TRUE(file) << file.error();
      ASSERT_TRUE(file->write_all(bytes.data(), bytes.size()));
      ASSERT_TRUE(file->flush());
      ASSERT_TRUE(file->drop_cached());
      ASSERT_TRUE(file->close());
    }
    Result<File> file = File::open_for_reading(path);
    ASSERT_TRUE(file) << file.error();
    std::string read;
    std::string chunk(700 * 1024, '\0');  // not a multiple of the sector size
    for (;;) {
      Result<size_t> n = file->read(chunk.data(), chunk.size());
      ASSERT_TRUE(n) << n.error();
      if (*n == 0) break;
      read.append(chunk.data(), *n);
    }
    EXPECT_EQ(read.size(), bytes.size());
    EXPECT_TRUE(read == bytes) << size;
  }
  EXPECT_TRUE(flush_folder(folder));
  EXPECT_FALSE(File::open_for_reading(folder / "absent"));
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace tessel::testing
