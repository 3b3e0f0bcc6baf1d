/*
 * Reads a file's type, size and last-write time, with the time turned from FILETIME into Unix
 * seconds plus nanoseconds. read_file_metadata opens the file, takes its information from the
 * handle and closes it before classifying, and set_time does the epoch shift.
 */
#include <windows.h>

#include "desktop/file_metadata.h"
#include "desktop/windows/wide_text.h"

namespace tessel {
namespace {

// FILETIME counts 100 ns intervals since 1601-01-01T00:00:00Z.
constexpr int64_t kIntervalsPerSecond = 10'000'000;
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;

// Example: intervals 116444736012345678 give seconds 11644473601 and rest 2345678, so
// modified_seconds is 1 and modified_nanoseconds is 234567800.
void set_time(const FILETIME& time, FileMetadata* metadata) {
  int64_t intervals =
      static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  int64_t seconds = intervals / kIntervalsPerSecond;
  int64_t rest = intervals % kIntervalsPerSecond;
  metadata->modified_seconds = seconds - kSecondsFrom1601To1970;
  metadata->modified_nanoseconds = static_cast<uint32_t>(rest * 100);
}

}  // namespace

Result<FileMetadata> read_file_metadata(const std::filesystem::path& path, bool follow_links) {
  // Opening with no access reads the metadata of files that others hold
  // open; without FILE_FLAG_OPEN_REPARSE_POINT a link is followed.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_system_error();
  BY_HANDLE_FILE_INFORMATION info;
  BOOL ok = GetFileInformationByHandle(file, &info);
  // The error is taken before CloseHandle, which can overwrite the thread's last error.
  Error error = ok ? Error{} : last_system_error();
  CloseHandle(file);
  if (!ok) return error;
  FileMetadata metadata;
  // A reparse point counts as neither directory nor regular file, and a device is never regular.
  bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  metadata.directory = !link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  metadata.regular =
      !link && !metadata.directory && (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  // The size arrives as two 32-bit halves; the high half is shifted above the low one.
  metadata.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  set_time(info.ftLastWriteTime, &metadata);
  return metadata;
}

}  // namespace tessel
