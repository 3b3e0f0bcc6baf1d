// The handler every request goes through: the header rule, the gate, the
// preflight, the router, and the reply in the bridge's one format.
#ifndef TESSEL_BRIDGE_REQUEST_H_
#define TESSEL_BRIDGE_REQUEST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "desktop/result.h"

namespace tessel {

using HeaderList = std::vector<std::pair<std::string_view, std::string_view>>;

// One request as the server received it. The views point into the server's
// buffers and live for the call.
struct IncomingRequest {
  std::string_view method;  // as received
  std::string_view target;  // as received
  HeaderList headers;       // in the order received
  std::optional<uint64_t> content_length;
  std::function<Result<std::string>(size_t max_bytes)> read_body;
};

struct BridgeReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;                                          // empty for 204
};

using Router = std::function<Result<nlohmann::json>(RequestContext&)>;

// The value of the first header whose name equals `lower_name` ignoring ASCII
// case (same length); empty when there is none.
std::string_view header_value(const HeaderList& headers, std::string_view lower_name);

// True when the request passes the gate and its authorization names a live
// session: it comes from the web application that the user allowed.
bool carries_session(BridgeState& state, const HeaderList& headers);

// Gate, preflight, then `router`. Never throws on its own account; what the
// router throws is left to the server, which answers 500.
BridgeReply handle_request(const std::shared_ptr<BridgeState>& state,
                           const IncomingRequest& request, const Router& router);

}  // namespace tessel

#endif  // TESSEL_BRIDGE_REQUEST_H_
