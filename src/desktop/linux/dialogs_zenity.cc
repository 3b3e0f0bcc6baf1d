// The native dialogs on Linux, shown by zenity. The program is started with
// an argument vector (no shell), and the calling thread waits for it. No
// display, no zenity, and any failure count as the user's refusal.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "desktop/dialogs.h"

extern char** environ;

namespace tessel {
namespace {

constexpr size_t kMaxOutputBytes = 64 * 1024;

struct DialogOutcome {
  int exit_code = -1;
  std::string output;  // what zenity printed on its standard output
};

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Read on past the cap so zenity never blocks on a full pipe.
    if (out.size() < kMaxOutputBytes) out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::optional<DialogOutcome> run_zenity(const std::vector<std::string>& arguments) {
  if (!has_display()) return std::nullopt;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("zenity"));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "zenity", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }

  DialogOutcome outcome;
  outcome.output = read_all(pipe_fds[0]);
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

}  // namespace

std::optional<std::filesystem::path> pick_media_folder() {
  std::optional<DialogOutcome> outcome = run_zenity(
      {"--file-selection", "--directory", "--title=Novatrail — sélectionner les médias"});
  if (!outcome || outcome->exit_code != 0) return std::nullopt;
  std::string chosen = std::move(outcome->output);
  if (!chosen.empty() && chosen.back() == '\n') chosen.pop_back();
  std::filesystem::path path(chosen);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

bool confirm_pairing(const std::string& origin) {
  std::optional<DialogOutcome> outcome = run_zenity(
      {"--question", "--no-markup", "--icon-name=dialog-information",
       "--title=Associer Novatrail Desktop",
       "--text=Autoriser " + origin + " à piloter cet Agent et les médias sélectionnés ?"});
  return outcome && outcome->exit_code == 0;
}

}  // namespace tessel
