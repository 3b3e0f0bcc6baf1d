// The routes behind the session check. route_request (bridge.h) decides which
// route a request is; the two below are carried out in their own files.
#ifndef TESSEL_BRIDGE_ROUTES_H_
#define TESSEL_BRIDGE_ROUTES_H_

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "desktop/result.h"

namespace tessel {

inline constexpr const char* kAgentVersion = "0.2.5";

// GET "/hello": which agent this is; no session.
nlohmann::json greeting(const BridgeState& state);

// POST "/command" with the content type "application/json", session checked.
Result<nlohmann::json> command_route(RequestContext& context);

// GET "/snapshot", session checked.
Result<nlohmann::json> snapshot_route(RequestContext& context);

}  // namespace tessel

#endif  // TESSEL_BRIDGE_ROUTES_H_
