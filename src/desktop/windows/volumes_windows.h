// Removable volumes on Windows, in two steps so the second can be tested
// without cards: what the system reports of each volume, then the records
// built from it.
#ifndef TESSEL_DESKTOP_WINDOWS_VOLUMES_WINDOWS_H_
#define TESSEL_DESKTOP_WINDOWS_VOLUMES_WINDOWS_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/volumes.h"

namespace tessel {

// One volume of the system's volume list, as the system reports it.
struct VolumeFacts {
  std::wstring volume;                     // "\\?\Volume{...}\"
  UINT drive_type = DRIVE_UNKNOWN;         // GetDriveTypeW
  std::optional<std::wstring> label;       // none when GetVolumeInformationW failed
  std::vector<std::wstring> mount_points;  // GetVolumePathNamesForVolumeNameW, in order
};

// The volumes of the system's list, in its order (FindFirstVolumeW,
// FindNextVolumeW), each with its drive type, label and mount points. The
// label and mount points are kept only for removable and fixed volumes whose
// label could be read.
std::vector<VolumeFacts> read_volume_facts();

// The records of the removable volumes among `volumes`: one per mount point,
// skipping volumes whose label could not be read. `free_bytes` gives the
// volume's total free bytes at a mount point, or none (counted as 0).
std::vector<SourceVolume> sources_from_volumes(
    const std::vector<VolumeFacts>& volumes,
    const std::function<std::optional<uint64_t>(const std::wstring&)>& free_bytes);

// GetDiskFreeSpaceExW's total number of free bytes (not the quota-limited figure).
std::optional<uint64_t> volume_free_bytes(const std::wstring& mount_point);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_WINDOWS_VOLUMES_WINDOWS_H_
