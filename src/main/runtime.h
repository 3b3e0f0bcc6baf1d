// The running agent: the shell's one piece of state, and its start from
// what is on disk.
#ifndef TESSEL_MAIN_RUNTIME_H_
#define TESSEL_MAIN_RUNTIME_H_

#include <functional>
#include <memory>
#include <mutex>

#include "bridge/bridge.h"
#include "desktop/result.h"
#include "main/launch_at_login.h"

namespace tessel {

// The shell's state. The slot is filled at most once per process, only by a
// successful start_agent, and never emptied: when filled, the engine is open,
// the bridge listens and the worker runs. Read only under the lock.
struct Runtime {
  std::mutex mutex;
  std::shared_ptr<BridgeState> bridge;
};

// The application handle every handler of the shell reaches: the managed
// state and the launch-at-login facility. It lives as long as the process.
struct AgentApp {
  Runtime runtime;
  LaunchAtLogin launch_at_login{"Novatrail Agent Tessel", {}};
};

// Starts the agent from "config.json" and the stored service credential:
// engine, bridge, worker. Success at once when it already runs. The lock of
// Runtime is held through the whole start; a failure leaves nothing open.
Status start_agent(AgentApp& app);

// The lock of Runtime is held for as long as a start takes, and its read of
// the credential store waits while the store asks the user to unlock it. The
// main loop (GLib's default main context) never waits for the lock: it hands
// the work that needs it to a thread of its own and goes on once that work is
// done. A thread that cannot be created stops the program.

// start_agent on a new thread, then `done` with its outcome on the main loop.
// Returns once that thread holds the lock, so whatever reads Runtime after
// this call sees the outcome of this start.
void start_agent_beside_main_loop(AgentApp& app, std::function<void(Status)> done);

// `work` under the lock of Runtime on a new thread, then `done` on the main
// loop.
void with_runtime_beside_main_loop(AgentApp& app, std::function<void(Runtime&)> work,
                                   std::function<void()> done);

// Whether the agent runs, read under the lock of Runtime beside the main
// loop, then given to `then` on the main loop.
void when_running_known(AgentApp& app, std::function<void(bool running)> then);

}  // namespace tessel

#endif  // TESSEL_MAIN_RUNTIME_H_
