#include "desktop/windows/volumes_windows.h"

#include "desktop/hashing.h"
#include "desktop/windows/wide_text.h"

namespace fs = std::filesystem;

namespace tessel {
namespace {

// The mount points of a volume: a list of texts each ending with a NUL,
// closed by one more NUL.
std::vector<std::wstring> mount_points_of(const std::wstring& volume) {
  std::vector<std::wstring> points;
  DWORD length = 0;
  std::wstring buffer(MAX_PATH + 1, L'\0');
  while (!GetVolumePathNamesForVolumeNameW(volume.c_str(), buffer.data(),
                                           static_cast<DWORD>(buffer.size()), &length)) {
    if (GetLastError() != ERROR_MORE_DATA) return points;
    buffer.assign(length, L'\0');
  }
  for (const wchar_t* p = buffer.c_str(); *p != L'\0'; p += wcslen(p) + 1) points.emplace_back(p);
  return points;
}

}  // namespace

std::vector<VolumeFacts> read_volume_facts() {
  std::vector<VolumeFacts> volumes;
  wchar_t name[MAX_PATH + 1];
  HANDLE search = FindFirstVolumeW(name, MAX_PATH + 1);
  if (search == INVALID_HANDLE_VALUE) return volumes;
  do {
    VolumeFacts facts;
    facts.volume = name;
    facts.drive_type = GetDriveTypeW(name);
    std::vector<std::wstring> points = mount_points_of(facts.volume);
    // Some systems (Wine) answer for drive roots only: ask the first mount point.
    if ((facts.drive_type == DRIVE_UNKNOWN || facts.drive_type == DRIVE_NO_ROOT_DIR) &&
        !points.empty()) {
      facts.drive_type = GetDriveTypeW(points.front().c_str());
    }
    if (facts.drive_type == DRIVE_REMOVABLE || facts.drive_type == DRIVE_FIXED) {
      wchar_t label[MAX_PATH + 1];
      if (GetVolumeInformationW(name, label, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr, 0)) {
        facts.label = label;
        facts.mount_points = std::move(points);
      }
    }
    volumes.push_back(std::move(facts));
  } while (FindNextVolumeW(search, name, MAX_PATH + 1));
  FindVolumeClose(search);
  return volumes;
}

std::vector<SourceVolume> sources_from_volumes(
    const std::vector<VolumeFacts>& volumes,
    const std::function<std::optional<uint64_t>(const std::wstring&)>& free_bytes) {
  std::vector<SourceVolume> sources;
  for (const VolumeFacts& facts : volumes) {
    // Fixed volumes, external disks that call themselves fixed included, are
    // never offered as cards.
    if (facts.drive_type != DRIVE_REMOVABLE || !facts.label) continue;
    for (const std::wstring& point : facts.mount_points) {
      SourceVolume source;
      std::string mount_text = wide_to_utf8(point);
      source.id = hash_sha256_hex(mount_text);
      source.name = wide_to_utf8(*facts.label) + " (" + mount_text + ")";
      source.path = fs::path(point);
      source.freeBytes = free_bytes(point).value_or(0);
      sources.push_back(std::move(source));
    }
  }
  return sources;
}

std::optional<uint64_t> volume_free_bytes(const std::wstring& mount_point) {
  ULARGE_INTEGER total_free;
  if (!GetDiskFreeSpaceExW(mount_point.c_str(), nullptr, nullptr, &total_free)) return std::nullopt;
  return total_free.QuadPart;
}

// The system's volume list is read anew on every call. The Linux view of
// the system (mount table, sysfs) has no meaning here.
std::vector<SourceVolume> list_removable_sources(const SystemView& /*view*/) {
  return sources_from_volumes(read_volume_facts(), volume_free_bytes);
}

Result<uint64_t> read_free_space(const fs::path& path) {
  std::wstring text = path.native();
  wchar_t root[261];
  if (!GetVolumePathNameW(text.c_str(), root, 261)) return last_system_error();
  DWORD sectors_per_cluster = 0;
  DWORD bytes_per_sector = 0;
  DWORD free_clusters = 0;
  DWORD total_clusters = 0;
  if (!GetDiskFreeSpaceW(root, &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                         &total_clusters)) {
    return last_system_error();
  }
  return static_cast<uint64_t>(sectors_per_cluster) * bytes_per_sector * free_clusters;
}

}  // namespace tessel
