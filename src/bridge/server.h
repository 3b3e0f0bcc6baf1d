// The bridge's HTTP/1.1 server on the loopback address: asynchronous
// connections on a few I/O threads, each route on a worker thread of its own,
// headers read before the body, bounded in time and in connections
// (BridgeLimits).
#ifndef TESSEL_BRIDGE_SERVER_H_
#define TESSEL_BRIDGE_SERVER_H_

#include <memory>

#include "bridge/bridge.h"
#include "bridge/request.h"
#include "desktop/result.h"

namespace tessel {

// Listens on 127.0.0.1 at `state->seams.port` and hands every request that
// passes the gate to `router`. start_bridge is this with route_request;
// tests pass routers of their own to reach the server's body reading.
Status start_bridge_server(const std::shared_ptr<BridgeState>& state, Router router);

// Body of the accept thread, which is also one of the I/O threads; owns the
// listening server and one reference to the state. Runs as long as the process.
struct BridgeServer;
void bridge_accept_loop(std::unique_ptr<BridgeServer> server, std::shared_ptr<BridgeState> state);

}  // namespace tessel

#endif  // TESSEL_BRIDGE_SERVER_H_
