// Pairing: the user allows the web origin once, in a native dialog; the web
// application gets a pairing key whose hash is kept in the pairing table,
// and opens sessions with it later without asking the user again.
#ifndef TESSEL_BRIDGE_PAIRING_H_
#define TESSEL_BRIDGE_PAIRING_H_

#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "desktop/result.h"
#include "engine/engine.h"

namespace tessel {

// POST "/pair": {"expiresIn":600,"pairingKey":...,"token":...} once the user
// said Yes; "Association déjà en cours" while another pairing is under way.
Result<nlohmann::json> handle_pair(RequestContext& context);

// POST "/session": a session for the key of the x-tessel-pairing header when
// it was paired from the request's origin; otherwise "unauthorized".
Result<nlohmann::json> handle_session(RequestContext& context);

// Statements on the pairing table; the caller holds the queue lock.
Status insert_pairing(Queue::Guard& queue, std::string_view hash, std::string_view origin);
Result<bool> read_pairing_match(Queue::Guard& queue, std::string_view hash,
                                std::string_view origin);

// Deletes every pairing, then ends every session. When the table cannot be
// emptied, the database's text, and the sessions stay.
Status revoke_all_pairings(BridgeState& state);

}  // namespace tessel

#endif  // TESSEL_BRIDGE_PAIRING_H_
