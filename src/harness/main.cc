// The harness: the agent's engine and bridge, unchanged, run from one JSON
// file for local end-to-end runs. No window, tray, credential store or state
// folder of its own: the file names the configuration, the data folder and
// the service credential, and may seed a pairing and list a fixture folder.
// It starts, prints one line and then only sleeps until it is killed.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/listing.h"
#include "desktop/config.h"
#include "desktop/files.h"
#include "desktop/hashing.h"
#include "desktop/json_reader.h"
#include "desktop/result.h"
#include "engine/engine.h"
#include "engine/worker.h"

namespace tessel {
namespace {

Error system_error() {
  return Error{std::strerror(errno)};
}

Status write_whole_file(const std::filesystem::path& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return system_error();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error error = system_error();
      close(fd);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return system_error();
  return ok_status();
}

// The open "instance.lock". Closing it (on a failed start) drops the lock.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile() { close(fd_); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  int fd_;
};

// Opens "instance.lock" in the root without truncating it and locks the
// whole file exclusively without waiting: a second harness on the same root
// fails here, while the first keeps its lock.
Result<std::unique_ptr<LockFile>> lock_instance(const std::filesystem::path& root) {
  int fd = open((root / "instance.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return system_error();
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however far it grows
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    Error error = system_error();
    close(fd);
    return error;
  }
  return std::make_unique<LockFile>(fd);
}

// Stores the pairing of `key` with the configured web origin, keeping a row
// that already holds the key's hash as it is.
Status seed_pairing(Engine& engine, const std::string& key) {
  auto guard = engine.queue.lock();
  Result<bool> seeded = guard.step("INSERT OR IGNORE INTO pairing VALUES(?,?)",
                                   {hash_sha256_hex(key), engine.config.webOrigin});
  if (!seeded) return seeded.take_error();
  return ok_status();
}

// Returns only on a failed start.
Error run_harness(int argc, char** argv) {
  if (argc < 2) return Error{"Harness config required"};

  Result<std::string> text = read_whole_file(argv[1]);
  if (!text) return text.take_error();
  Result<nlohmann::json> file = parse_json_value(*text);
  if (!file) return file.take_error();
  // A top level that is not an object reads as an object without keys.
  static const nlohmann::json kNull;
  auto member = [&](const char* key) -> const nlohmann::json& {
    if (!file->is_object()) return kNull;
    auto it = file->find(key);
    return it == file->end() ? kNull : *it;
  };

  Result<Config> config = deserialize_config(member("agent"));
  if (!config) return config.take_error();
  if (!config->localHarness) return Error{"Harness requires explicit local mode"};

  const nlohmann::json& root_value = member("root");
  if (!root_value.is_string()) return Error{"Harness root required"};
  const nlohmann::json& key_value = member("agentKey");
  if (!key_value.is_string()) return Error{"Harness agentKey required"};
  std::filesystem::path root = root_value.get<std::string>();

  Result<std::unique_ptr<LockFile>> lock = lock_instance(root);
  if (!lock) return lock.take_error();

  Result<std::shared_ptr<Engine>> engine = open_engine(root, *config, key_value.get<std::string>());
  if (!engine) return engine.take_error();
  std::shared_ptr<BridgeState> bridge = new_bridge_state(*engine);

  if (const nlohmann::json& key = member("pairingKey"); key.is_string()) {
    if (Status seeded = seed_pairing(**engine, key.get<std::string>()); !seeded) {
      return seeded.take_error();
    }
  }

  if (const nlohmann::json& folder = member("fixtureFolder"); folder.is_string()) {
    auto listing = select_media(*bridge, std::filesystem::path(folder.get<std::string>()));
    if (!listing) return listing.take_error();
    Status written =
        write_whole_file((*engine)->state_root / "selection.json", compact_json(*listing));
    if (!written) return written.take_error();
  }

  if (Status started = start_bridge(bridge); !started) return started.take_error();
  spawn_engine_worker(*engine);

  std::fputs("Tessel local harness ready\n", stdout);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(30));
}

}  // namespace
}  // namespace tessel

int main(int argc, char** argv) {
  tessel::Error error = tessel::run_harness(argc, argv);
  std::fprintf(stderr, "Error: %s\n", error.text.c_str());
  return 1;
}
