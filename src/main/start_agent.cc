#include <filesystem>
#include <string>
#include <utility>

#include "desktop/config.h"
#include "desktop/files.h"
#include "desktop/private_files.h"
#include "desktop/state_root.h"
#include "engine/engine.h"
#include "engine/worker.h"
#include "main/runtime.h"

namespace tessel {

Status start_agent(AgentApp& app) {
  std::lock_guard lock(app.runtime.mutex);
  if (app.runtime.bridge) return ok_status();

  Result<std::filesystem::path> root = resolve_state_root();
  if (!root) return root.take_error();

  Result<std::string> text = read_whole_file(*root / "config.json");
  if (!text) return Error{"Configuration initiale requise"};
  Result<Config> config = deserialize_config(*text);
  if (!config) return config.take_error();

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

}  // namespace tessel
