/*
 * Turns a parsed request into a reply. The gate compares the Origin and Host headers byte for byte
 * with the configured web origin and the bridge host. Preflights get 204, and other requests go to
 * the router with their headers copied into a RequestContext. Router errors become 409, except
 * "unauthorized", which becomes 401; every reply is JSON and marked no-store.
 */
#include "bridge/request.h"

#include "bridge/sessions.h"
#include "desktop/json_reader.h"

namespace tessel {
namespace {

char lower_ascii(char c) {
  // ASCII only: bytes outside A to Z, including UTF-8 bytes, are left as they are.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

BridgeReply json_reply(unsigned status, std::string_view origin, const nlohmann::json& body) {
  BridgeReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  // A denied request gets no CORS headers, so a browser page on another origin cannot read the
  // refusal.
  if (status != 403) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    reply.headers.emplace_back("Vary", "Origin");
    reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    reply.headers.emplace_back("Access-Control-Allow-Headers",
                               "content-type, authorization, x-tessel-pairing");
    reply.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  // A 204 carries no body; every other status carries the compact JSON text.
  if (status != 204) reply.body = compact_json(body);
  return reply;
}

// The gate: the configured origin, through the expected host, byte for byte.
bool passes_gate(const BridgeState& state, std::string_view origin, std::string_view host) {
  return origin == state.engine->config.webOrigin && host == kBridgeHost;
}

}  // namespace

// Only the header's name is matched without regard to case, so `lower_name` must already be
// lowercase. The first match wins, and an absent header gives an empty view, the same as an empty
// value.
std::string_view header_value(const HeaderList& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (name.size() != lower_name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = lower_ascii(name[i]) == lower_name[i];
    if (same) return value;
  }
  return {};
}

bool carries_session(BridgeState& state, const HeaderList& headers) {
  std::string_view authorization = header_value(headers, "authorization");
  // With no Authorization header the answer is false without running the gate or the session
  // check. A failed gate also gives false, even with a valid token.
  if (authorization.empty()) return false;
  return passes_gate(state, header_value(headers, "origin"), header_value(headers, "host")) &&
         check_session(state, authorization).ok();
}

BridgeReply handle_request(const std::shared_ptr<BridgeState>& state,
                           const IncomingRequest& request, const Router& router) {
  std::string_view origin = header_value(request.headers, "origin");
  std::string_view host = header_value(request.headers, "host");
  if (!passes_gate(*state, origin, host)) {
    return json_reply(403, {}, {{"error", "origin_or_host_denied"}});
  }
  if (request.method == "OPTIONS") return json_reply(204, origin, nullptr);

  RequestContext context;
  context.method = request.method;
  context.target = request.target;
  context.state = state;
  context.content_type = header_value(request.headers, "content-type");
  context.origin = origin;
  context.pairing_header = header_value(request.headers, "x-tessel-pairing");
  context.authorization = header_value(request.headers, "authorization");
  context.content_length = request.content_length;
  context.read_body = request.read_body;

  Result<nlohmann::json> result = router(context);
  if (result.ok()) return json_reply(200, origin, *result);
  unsigned status = result.error() == "unauthorized" ? 401 : 409;
  return json_reply(status, origin, {{"error", result.error()}});
}

}  // namespace tessel
