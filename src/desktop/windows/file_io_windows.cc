// The copy pipeline's file operations on Windows. Windows has no call that
// drops a file's cached pages, so every read through File bypasses the
// system cache instead: files are read with FILE_FLAG_NO_BUFFERING through a
// sector-aligned buffer, and the read-back of a flushed copy comes from the
// storage. A volume that refuses unbuffered reads is read through the cache.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "desktop/file_io.h"
#include "desktop/windows/wide_text.h"

namespace tessel {
namespace {

// Unbuffered reads must start at sector boundaries and cover whole sectors;
// 4096 bytes is a multiple of every sector size in use.
constexpr DWORD kAlignedBuffer = 1 << 20;
constexpr DWORD kMaxTransfer = 1 << 30;

struct OpenFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool unbuffered = false;
  char* aligned = nullptr;  // VirtualAlloc'd, page-aligned; only when unbuffered
  size_t pending_start = 0;
  size_t pending_end = 0;  // bytes read ahead into `aligned`, not yet handed out

  ~OpenFile() {
    if (aligned != nullptr) VirtualFree(aligned, 0, MEM_RELEASE);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

OpenFile* get(intptr_t handle) {
  return reinterpret_cast<OpenFile*>(handle);
}

HANDLE open_handle(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags) {
  return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

}  // namespace

Result<File> File::open_for_reading(const std::filesystem::path& path) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  auto file = std::make_unique<OpenFile>();
  file->handle = open_handle(path, GENERIC_READ, share, OPEN_EXISTING,
                             FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN);
  file->unbuffered = file->handle != INVALID_HANDLE_VALUE;
  if (!file->unbuffered) {
    DWORD code = GetLastError();
    // Only a volume that refuses unbuffered access is read through the cache.
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED) {
      return Error{system_error_text(code)};
    }
    file->handle = open_handle(path, GENERIC_READ, share, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (file->handle == INVALID_HANDLE_VALUE) return last_system_error();
  } else {
    file->aligned = static_cast<char*>(
        VirtualAlloc(nullptr, kAlignedBuffer, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (file->aligned == nullptr) return last_system_error();
  }
  return File(reinterpret_cast<intptr_t>(file.release()));
}

Result<File> File::create_for_writing(const std::filesystem::path& path) {
  auto file = std::make_unique<OpenFile>();
  file->handle = open_handle(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL);
  if (file->handle == INVALID_HANDLE_VALUE) return last_system_error();
  return File(reinterpret_cast<intptr_t>(file.release()));
}

File::~File() {
  if (handle_ != kClosed) delete get(handle_);
}

Result<size_t> File::read(void* buffer, size_t size) {
  OpenFile* file = get(handle_);
  if (!file->unbuffered) {
    DWORD n = 0;
    if (!ReadFile(file->handle, buffer, static_cast<DWORD>(std::min<size_t>(size, kMaxTransfer)),
                  &n, nullptr)) {
      return last_system_error();
    }
    return n;
  }
  if (file->pending_start == file->pending_end) {
    DWORD n = 0;
    if (!ReadFile(file->handle, file->aligned, kAlignedBuffer, &n, nullptr)) {
      return last_system_error();
    }
    file->pending_start = 0;
    file->pending_end = n;
    if (n == 0) return size_t{0};
  }
  size_t take = std::min(size, file->pending_end - file->pending_start);
  std::memcpy(buffer, file->aligned + file->pending_start, take);
  file->pending_start += take;
  return take;
}

Status File::write_all(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(get(handle_)->handle, bytes,
                   static_cast<DWORD>(std::min<size_t>(size, kMaxTransfer)), &n, nullptr)) {
      return last_system_error();
    }
    bytes += n;
    size -= n;
  }
  return ok_status();
}

// Windows starts its lazy writer by itself; the flush waits for the rest.
void File::start_writeback(uint64_t /*offset*/, uint64_t /*length*/) {}

Status File::flush() {
  if (!FlushFileBuffers(get(handle_)->handle)) return last_system_error();
  return ok_status();
}

// Reads through File never use the cache on Windows (see above).
Status File::drop_cached() {
  return ok_status();
}

Status File::close() {
  OpenFile* file = get(handle_);
  handle_ = kClosed;
  HANDLE handle = file->handle;
  file->handle = INVALID_HANDLE_VALUE;
  delete file;
  if (!CloseHandle(handle)) return last_system_error();
  return ok_status();
}

Status flush_folder(const std::filesystem::path& folder) {
  // A folder opened for writing with backup semantics can be flushed; its
  // entries (renames, new files) then reach the storage.
  HANDLE handle = CreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_system_error();
  BOOL flushed = FlushFileBuffers(handle);
  Error error = flushed ? Error{} : last_system_error();
  CloseHandle(handle);
  if (!flushed) return error;
  return ok_status();
}

// Reads through File never use the cache on Windows, so there is nothing to
// load ahead.
void prefetch_file(const std::filesystem::path&) {}

}  // namespace tessel
