// Permission bits of files and folders as the system reports them, and a
// umask set for the length of a test (POSIX systems).
#ifndef TESSEL_TESTS_DESKTOP_PRIVATE_MODES_H_
#define TESSEL_TESTS_DESKTOP_PRIVATE_MODES_H_

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace tessel::testing {

// The permission bits in octal ("0700"), or "missing".
inline std::string mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(status.st_mode & 07777));
  return text;
}

// The process's umask while the object lives.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

}  // namespace tessel::testing

#endif  // TESSEL_TESTS_DESKTOP_PRIVATE_MODES_H_
