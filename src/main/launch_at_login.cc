#include "main/launch_at_login.h"

#include <system_error>

#include "desktop/files.h"
#include "desktop/linux/xdg_folders.h"
#include "desktop/private_files.h"

namespace tessel {
namespace {

// One argument of an Exec key: always quoted; inside the quotes the four
// characters the desktop entry rules reserve are escaped with a backslash,
// and a percent sign is doubled (it would start a field code).
std::string exec_argument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// A value of type string: backslashes are themselves escaped in the file.
std::string string_value(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

Result<std::filesystem::path> LaunchAtLogin::entry_path() const {
  Result<XdgFolders> folders = find_xdg_folders();
  if (!folders) return folders.take_error();
  return folders->config_home / "autostart" / (app_name_ + ".desktop");
}

std::string LaunchAtLogin::entry_text(const std::filesystem::path& program) const {
  std::string exec = exec_argument(program.string());
  for (const std::string& argument : args_) exec += " " + exec_argument(argument);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         string_value(app_name_) +
         "\n"
         "Exec=" +
         string_value(exec) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status LaunchAtLogin::enable() const {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{ec.message()};
  if (has_line_break(program.string()) || has_line_break(app_name_)) {
    return Error{"A desktop entry cannot hold a line break"};
  }
  for (const std::string& argument : args_) {
    if (has_line_break(argument)) return Error{"A desktop entry cannot hold a line break"};
  }
  Result<std::filesystem::path> path = entry_path();
  if (!path) return path.take_error();
  if (Status s = create_private_folders(path->parent_path()); !s) return s;
  return replace_file(*path, entry_text(program));
}

}  // namespace tessel
