/*
 * Windows forms of the harness's file helpers: binary standard streams, the first argument as a
 * wide path, whole-file writes and the instance lock. The lock object owns the file handle, so
 * dropping it closes the file and releases the lock.
 */
#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>

#include "desktop/windows/file_handle.h"
#include "desktop/windows/wide_text.h"
#include "harness/harness_files.h"

namespace tessel {
namespace {

class WindowsLock : public InstanceLock {
 public:
  explicit WindowsLock(HANDLE handle) : file_(handle) {}

 private:
  FileHandle file_;
};

}  // namespace

// Binary mode keeps the C runtime from turning each "\n" written to stdout or stderr into "\r\n".
void write_newlines_as_given() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// Re-reads the command line as wide text so a path outside the ANSI code page survives; when that
// parse fails or finds no argument it falls back to argv[1], which must exist.
std::filesystem::path first_argument(char** argv) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count < 2) {
    if (arguments != nullptr) LocalFree(arguments);
    return std::filesystem::path(argv[1]);
  }
  std::filesystem::path path(arguments[1]);
  LocalFree(arguments);
  return path;
}

// CREATE_ALWAYS creates or truncates the file; WriteFile takes a DWORD length, so a 1.5 GiB text
// goes as a 1 GiB chunk and then a 0.5 GiB one.
Status write_whole_file(const std::filesystem::path& path, const std::string& text) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_system_error();
  size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 30));
    if (!WriteFile(file.get(), text.data() + done, chunk, &n, nullptr)) return last_system_error();
    done += n;
  }
  return ok_status();
}

// OPEN_ALWAYS keeps existing contents, and the sharing flags let others open the file, so only the
// byte-range lock keeps a second harness out.
Result<std::unique_ptr<InstanceLock>> lock_instance(const std::filesystem::path& root) {
  std::filesystem::path path = root / "instance.lock";
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_system_error();
  auto lock = std::make_unique<WindowsLock>(handle);
  // From offset 0 over the largest length the system accepts; a second
  // opener gets ERROR_LOCK_VIOLATION (33).
  OVERLAPPED from_start = {};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                  MAXDWORD, &from_start)) {
    return last_system_error();  // `lock` closes the file
  }
  return std::unique_ptr<InstanceLock>(std::move(lock));
}

}  // namespace tessel
