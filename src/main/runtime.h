// The running agent: the shell's one piece of state, and its start from
// what is on disk.
#ifndef TESSEL_MAIN_RUNTIME_H_
#define TESSEL_MAIN_RUNTIME_H_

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

}  // namespace tessel

#endif  // TESSEL_MAIN_RUNTIME_H_
