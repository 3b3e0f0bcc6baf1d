#include <glib.h>

#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/config.h"
#include "desktop/files.h"
#include "desktop/private_files.h"
#include "desktop/state_root.h"
#include "engine/engine.h"
#include "engine/worker.h"
#include "main/runtime.h"
#include "main/shell.h"

namespace tessel {
namespace {

// The start itself; the caller holds the lock of Runtime.
Status start_agent_locked(AgentApp& app) {
  if (app.runtime.bridge) return ok_status();

  Result<std::filesystem::path> root = resolve_state_root();
  if (!root) return root.take_error();

  Result<std::string> text = read_whole_file(*root / "config.json");
  if (!text) return Error{"Configuration initiale requise"};
  Result<Config> config = deserialize_config(*text);
  if (!config) return config.take_error();

  // May wait on the user: the Secret Service asks for a locked keyring's
  // password before it answers.
  Result<std::string> credential = load_credential(kServiceCredentialUser);
  if (!credential) return Error{"Association requise sur cet ordinateur"};

  if (Status s = restrict_to_owner(*root); !s) return s;
  Result<std::shared_ptr<Engine>> engine = open_engine(*root, *config, std::move(*credential));
  if (!engine) return engine.take_error();

  // On a failed start both references go here, which closes the queue again.
  std::shared_ptr<BridgeState> bridge = new_bridge_state(*engine);
  if (Status s = start_bridge(bridge); !s) return s;

  spawn_engine_worker(std::move(*engine));
  app.runtime.bridge = std::move(bridge);
  return ok_status();
}

// Runs `done` once on GLib's default main context.
void post_to_main_loop(std::function<void()> done) {
  using Task = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(done)), [](gpointer data) { delete static_cast<Task*>(data); });
}

// On a new thread: `work` under the lock of Runtime, with `locked` set as soon
// as the lock is held, then `done` on the main loop.
void run_locked_beside_main_loop(AgentApp& app, std::function<void()> work,
                                 std::function<void()> done, std::promise<void> locked) {
  try {
    std::thread([&app, work = std::move(work), done = std::move(done),
                 locked = std::move(locked)]() mutable {
      {
        std::lock_guard lock(app.runtime.mutex);
        locked.set_value();
        work();
      }
      post_to_main_loop(std::move(done));
    }).detach();
  } catch (const std::system_error&) {
    fatal_stop("unable to create thread");
  }
}

}  // namespace

Status start_agent(AgentApp& app) {
  std::lock_guard lock(app.runtime.mutex);
  return start_agent_locked(app);
}

void start_agent_beside_main_loop(AgentApp& app, std::function<void(Status)> done) {
  auto outcome = std::make_shared<Status>(ok_status());
  std::promise<void> locked;
  std::future<void> held = locked.get_future();
  run_locked_beside_main_loop(
      app, [&app, outcome] { *outcome = start_agent_locked(app); },
      [outcome, done = std::move(done)] { done(std::move(*outcome)); }, std::move(locked));
  held.wait();
}

void with_runtime_beside_main_loop(AgentApp& app, std::function<void(Runtime&)> work,
                                   std::function<void()> done) {
  run_locked_beside_main_loop(
      app, [&app, work = std::move(work)] { work(app.runtime); }, std::move(done),
      std::promise<void>());
}

void when_running_known(AgentApp& app, std::function<void(bool running)> then) {
  auto running = std::make_shared<bool>(false);
  with_runtime_beside_main_loop(
      app, [running](Runtime& runtime) { *running = runtime.bridge != nullptr; },
      [running, then = std::move(then)] { then(*running); });
}

}  // namespace tessel
