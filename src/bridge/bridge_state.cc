/*
 * Builds the shared bridge state and answers its desktop questions: the folder picker and the
 * pairing confirmation each use the seam's function when one was given, otherwise the dialog
 * function of the same name, and removable sources are listed through the seam's system view.
 */
#include "bridge/bridge.h"

#include "desktop/dialogs.h"

namespace tessel {

std::shared_ptr<BridgeState> new_bridge_state(std::shared_ptr<Engine> engine, BridgeSeams seams) {
  auto state = std::make_shared<BridgeState>();
  state->engine = std::move(engine);
  state->seams = std::move(seams);
  return state;
}

std::optional<std::filesystem::path> BridgeState::pick_folder() const {
  if (seams.pick_media_folder) return seams.pick_media_folder();
  return pick_media_folder();
}

bool BridgeState::confirm(const std::string& origin) const {
  if (seams.confirm_pairing) return seams.confirm_pairing(origin);
  return confirm_pairing(origin);
}

std::vector<SourceVolume> BridgeState::removable_sources() const {
  return list_removable_sources(seams.system_view);
}

}  // namespace tessel
