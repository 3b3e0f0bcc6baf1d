/*
 * Whole-file reading and atomic replacement on Windows. replace_file writes the text into a
 * uniquely named temporary through write_and_flush, which creates it exclusively, writes in
 * chunks, flushes and closes with a checked close, then renames it over the target; on any failure
 * the temporary is deleted.
 */
#include <windows.h>

#include <algorithm>

#include "desktop/files.h"
#include "desktop/uuid.h"
#include "desktop/windows/file_handle.h"
#include "desktop/windows/wide_text.h"

namespace tessel {
namespace {

// WriteFile takes a DWORD count, so a 5 GiB text goes out in at least five calls of at most 1 GiB
// each.
constexpr DWORD kMaxTransfer = 1 << 30;

Status write_and_flush(const std::filesystem::path& path, std::string_view text) {
  // CREATE_NEW fails if the name exists, and share mode 0 keeps others from opening the file while
  // it is written.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_system_error();
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(file.get(), text.data(),
                   static_cast<DWORD>(std::min<size_t>(text.size(), kMaxTransfer)), &n, nullptr)) {
      return last_system_error();
    }
    // WriteFile may write fewer bytes than asked; only those are dropped and the loop writes the
    // rest.
    text.remove_prefix(n);
  }
  if (!FlushFileBuffers(file.get())) return last_system_error();
  // Closing through close() reports a failed close; the destructor then finds the handle invalid
  // and does nothing.
  return file.close();
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_system_error();
  std::string text;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return last_system_error();
    // A read of zero bytes marks the end; an empty file gives an empty string.
    if (n == 0) break;
    text.append(buffer, n);
  }
  return text;
}

Status replace_file(const std::filesystem::path& path, std::string_view text) {
  // A name of its own, so a failed earlier attempt or a concurrent writer
  // never shares the temporary file.
  std::filesystem::path temporary = path;
  temporary += ".tmp-" + new_uuid_v4();
  if (Status s = write_and_flush(temporary, text); !s) {
    DeleteFileW(temporary.c_str());
    return s;
  }
  // Write-through: the call returns once the new name is on the storage.
  if (!MoveFileExW(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The rename error is kept before DeleteFileW can replace the last error.
    Error error = last_system_error();
    DeleteFileW(temporary.c_str());
    return error;
  }
  return ok_status();
}

}  // namespace tessel
