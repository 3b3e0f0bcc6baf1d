// Media listing: the files of a card or of a folder the user chose, offered
// to the web application under fresh ids. The paths stay in the bridge's
// selection map; the web application only ever sees ids, names and sizes.
#ifndef TESSEL_BRIDGE_LISTING_H_
#define TESSEL_BRIDGE_LISTING_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "desktop/result.h"
#include "desktop/volumes.h"

namespace tessel {

// {"files": [{"id", "name", "size"}, ...]}, in walk order.
using MediaListing = nlohmann::json;

inline constexpr size_t kMaxListedFiles = 10000;
inline constexpr size_t kMaxSelections = 30000;
inline constexpr int kMaxListingDepth = 20;  // the root is at depth 0

// Walks `root` and offers every media file of size above 0 under it. Only a
// listing that succeeds as a whole adds its entries to the selection map.
Result<MediaListing> select_media(BridgeState& state, const std::filesystem::path& root);

// The first source whose id equals the body's "sourceId" string, if any.
std::optional<SourceVolume> find_source_by_id(const std::vector<SourceVolume>& sources,
                                              const nlohmann::json& body);

// Command "scan": lists the inserted card named by "sourceId".
Result<MediaListing> scan_action(BridgeState& state, const nlohmann::json& body);

// Command "choose": lists the folder the user picks; a cancelled picker
// answers the empty listing.
Result<MediaListing> choose_action(BridgeState& state, const nlohmann::json& body);

}  // namespace tessel

#endif  // TESSEL_BRIDGE_LISTING_H_
