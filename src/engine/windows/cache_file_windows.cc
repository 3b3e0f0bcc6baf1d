#include <windows.h>

#include <algorithm>

#include "desktop/windows/wide_text.h"
#include "engine/cache_file.h"

namespace tessel {
namespace {

constexpr DWORD kMaxRead = 1 << 30;

HANDLE handle_of(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Reads up to `size` bytes at `offset` without moving a shared position, so
// parts can be read from several threads; fewer bytes only at the end.
Result<size_t> read_fully_at(HANDLE file, char* data, size_t size, uint64_t offset) {
  size_t total = 0;
  while (total < size) {
    OVERLAPPED at = {};
    uint64_t position = offset + total;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD n = 0;
    if (!ReadFile(file, data + total, static_cast<DWORD>(std::min<size_t>(size - total, kMaxRead)),
                  &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return last_system_error();
    }
    if (n == 0) break;
    total += n;
  }
  return total;
}

}  // namespace

Result<CacheFile> CacheFile::open(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_system_error();
  return CacheFile(reinterpret_cast<intptr_t>(file));
}

CacheFile::~CacheFile() {
  if (handle_ != kClosed) CloseHandle(handle_of(handle_));
}

Result<std::string> CacheFile::read_at(uint64_t offset, uint64_t length) const {
  std::string bytes(length, '\0');
  Result<size_t> n = read_fully_at(handle_of(handle_), bytes.data(), bytes.size(), offset);
  if (!n) return n.take_error();
  if (*n != length) return Error{"unexpected end of file"};
  return bytes;
}

Result<std::string> CacheFile::read_all() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_of(handle_), &size)) return last_system_error();
  // Room for one byte more than the size seen, so the end is read, not assumed.
  std::string bytes(static_cast<size_t>(std::max<LONGLONG>(size.QuadPart, 0)) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    Result<size_t> n =
        read_fully_at(handle_of(handle_), bytes.data() + filled, bytes.size() - filled, filled);
    if (!n) return n.take_error();
    filled += *n;
    if (filled < bytes.size()) break;
    bytes.resize(bytes.size() * 2);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace tessel
