// Launch at login: an XDG autostart desktop entry that starts this program
// when the user logs in.
#ifndef TESSEL_MAIN_LAUNCH_AT_LOGIN_H_
#define TESSEL_MAIN_LAUNCH_AT_LOGIN_H_

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/result.h"

namespace tessel {

class LaunchAtLogin {
 public:
  LaunchAtLogin(std::string app_name, std::vector<std::string> args)
      : app_name_(std::move(app_name)), args_(std::move(args)) {}

  // "<config folder>/autostart/<application name>.desktop".
  Result<std::filesystem::path> entry_path() const;

  // Writes the entry, starting this program's executable with the extra
  // arguments, replacing an earlier one. A failure is the system's text.
  Status enable() const;

  // The entry's text for a program at `program`.
  std::string entry_text(const std::filesystem::path& program) const;

 private:
  std::string app_name_;
  std::vector<std::string> args_;
};

}  // namespace tessel

#endif  // TESSEL_MAIN_LAUNCH_AT_LOGIN_H_
