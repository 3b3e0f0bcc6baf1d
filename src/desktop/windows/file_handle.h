// Owner of one Windows file handle: closed when it goes out of scope, or
// through close() where the caller needs to know that closing succeeded.
#ifndef TESSEL_DESKTOP_WINDOWS_FILE_HANDLE_H_
#define TESSEL_DESKTOP_WINDOWS_FILE_HANDLE_H_

#include <windows.h>

#include "desktop/result.h"
#include "desktop/windows/wide_text.h"

namespace tessel {

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  Status close() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) return last_system_error();
    return ok_status();
  }

 private:
  HANDLE handle_;
};

}  // namespace tessel

#endif  // TESSEL_DESKTOP_WINDOWS_FILE_HANDLE_H_
