// Removable volumes on Windows: the records built from what the system
// reports, and the listing of the drives of the test's Wine prefix.
#include <gtest/gtest.h>

#include "desktop/hashing.h"
#include "desktop/windows/volumes_windows.h"

namespace tessel::testing {
namespace {

std::optional<uint64_t> free_of(const std::wstring& point) {
  if (point == L"E:\\") return 1000;
  return std::nullopt;
}

TEST(WindowsVolumesTest, BuildsOneRecordPerMountPointOfRemovableVolumes) {
  std::vector<VolumeFacts> volumes = {
      {L"\\\\?\\Volume{1}\\", DRIVE_FIXED, L"SYSTEM", {L"C:\\"}},
      {L"\\\\?\\Volume{2}\\", DRIVE_REMOVABLE, L"CARD1", {L"E:\\"}},
      {L"\\\\?\\Volume{3}\\", DRIVE_REMOVABLE, std::nullopt, {}},  // empty card-reader slot
      {L"\\\\?\\Volume{4}\\", DRIVE_REMOVABLE, L"", {L"F:\\", L"C:\\Cards\\Drone\\"}},
      {L"\\\\?\\Volume{5}\\", DRIVE_CDROM, std::nullopt, {}},
      {L"\\\\?\\Volume{6}\\", DRIVE_REMOVABLE, L"UNMOUNTED", {}},
      {L"\\\\?\\Volume{7}\\", DRIVE_FIXED, L"EXTERNAL", {L"G:\\"}},
  };
  std::vector<SourceVolume> sources = sources_from_volumes(volumes, free_of);
  ASSERT_EQ(sources.size(), 3u);

  EXPECT_EQ(sources[0].name, "CARD1 (E:\\)");
  EXPECT_EQ(sources[0].id, hash_sha256_hex("E:\\"));
  EXPECT_EQ(sources[0].path, std::filesystem::path(L"E:\\"));
  EXPECT_EQ(sources[0].freeBytes, 1000u);

  // Unlabelled: the name begins with a blank. Two mount points, two ids.
  EXPECT_EQ(sources[1].name, " (F:\\)");
  EXPECT_EQ(sources[2].name, " (C:\\Cards\\Drone\\)");
  EXPECT_NE(sources[1].id, sources[2].id);
  EXPECT_EQ(sources[2].id, hash_sha256_hex("C:\\Cards\\Drone\\"));
  EXPECT_EQ(sources[1].freeBytes, 0u);  // free space unreadable
}

TEST(WindowsVolumesTest, UnrepresentableCharactersBecomeReplacementCharacters) {
  std::wstring label = L"CARTE\xD800";
  std::wstring point = L"C:\\M\xDC00\\";
  std::vector<SourceVolume> sources =
      sources_from_volumes({{L"v", DRIVE_REMOVABLE, label, {point}}}, free_of);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].name, "CARTE\uFFFD (C:\\M\uFFFD\\)");
  EXPECT_EQ(sources[0].id, hash_sha256_hex("C:\\M\uFFFD\\"));
}

TEST(WindowsVolumesTest, ReadsTheSystemVolumeList) {
  // The prefix's drive C: is a fixed volume with a mount point; nothing is removable.
  std::vector<VolumeFacts> volumes = read_volume_facts();
  bool found_c = false;
  for (const VolumeFacts& facts : volumes) {
    EXPECT_EQ(facts.volume.rfind(L"\\\\?\\Volume{", 0), 0u);
    for (const std::wstring& point : facts.mount_points) {
      if (point == L"C:\\") {
        found_c = true;
        EXPECT_EQ(facts.drive_type, static_cast<UINT>(DRIVE_FIXED));
      }
    }
  }
  EXPECT_TRUE(found_c);
  std::vector<SourceVolume> expected = sources_from_volumes(volumes, volume_free_bytes);
  EXPECT_EQ(list_removable_sources().size(), expected.size());
  EXPECT_TRUE(volume_free_bytes(L"C:\\").has_value());
}

TEST(WindowsVolumesTest, FreeSpaceOfTheCacheVolume) {
  Result<uint64_t> free = read_free_space(std::filesystem::temp_directory_path());
  ASSERT_TRUE(free) << free.error();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(read_free_space(L"Q:\\no\\such\\drive"));
}

}  // namespace
}  // namespace tessel::testing
