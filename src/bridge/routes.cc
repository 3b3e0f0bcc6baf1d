/*
 * Decides which route a request is and answers it: the greeting, pairing and session routes need
 * no session, and every other request must first pass the session check.
 */
#include "bridge/routes.h"

#include "bridge/pairing.h"
#include "bridge/sessions.h"

namespace tessel {

nlohmann::json greeting(const BridgeState& state) {
  return {{"agentVersion", kAgentVersion},
          {"capabilities", nlohmann::json::array({"delete-source-media"})},
          {"environment", state.engine->config.environment},
          {"protocolVersion", 1}};
}

// The route table, first matching row wins. Method and target are compared
// byte for byte, the target with its query.
Result<nlohmann::json> route_request(RequestContext& context) {
  const std::string& method = context.method;
  const std::string& target = context.target;
  // Compared exactly, so a type with parameters such as "application/json; charset=utf-8" counts
  // as not JSON.
  bool json_body = context.content_type == "application/json";

  if (method == "GET" && target == "/hello") return greeting(*context.state);
  if (method == "POST" && target == "/pair") {
    if (!json_body) return Error{"JSON requis"};
    return handle_pair(context);
  }
  if (method == "POST" && target == "/session") {
    if (!json_body) return Error{"JSON requis"};
    return handle_session(context);
  }

  // Runs before the last two matches, so a request without a live session gets the session error
  // even when its target matches no route.
  if (Status s = check_session(*context.state, context.authorization); !s) return s.take_error();
  if (method == "POST" && target == "/command" && json_body) return command_route(context);
  if (method == "GET" && target == "/snapshot") return snapshot_route(context);
  return Error{"Route invalide"};
}

}  // namespace tessel
