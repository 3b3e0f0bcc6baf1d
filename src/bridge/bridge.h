// The local bridge: the loopback HTTP API of the operator's web application.
#ifndef TESSEL_BRIDGE_BRIDGE_H_
#define TESSEL_BRIDGE_BRIDGE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/result.h"
#include "desktop/volumes.h"
#include "engine/engine.h"
#include "engine/records.h"

namespace tessel {

inline constexpr uint16_t kBridgePort = 47831;
inline constexpr const char* kBridgeHost = "127.0.0.1:47831";

// Bounds of the server, which any local program can reach: a new connection
// must send its request line within kFirstLineTimeout, a client that stalls
// in its headers or body is dropped, and at most kMaxConnections are served
// at once. When they are all taken, a connection that waits on its client is
// closed to make room, the one whose wait counts from longest ago (at least
// kIdleEvictionAge); until one can be, further connections wait in the listen
// backlog. A connection waits on its client while it waits for a request,
// and, when its request carries no session, from the first read of the body
// or the start of the reply until its next request: so does one that
// withholds a body or leaves its replies unread. Its wait counts from its
// first wait since it was opened or since its last request with a session:
// requests without a session, however frequent, do not renew it. The rest of
// a body that no session admits is read for kDrainTimeout at most after the
// reply.
inline constexpr std::chrono::milliseconds kFirstLineTimeout{
    2'000};  // request line, new connection
inline constexpr std::chrono::milliseconds kHeaderTimeout{
    10'000};  // whole header, and idle keep-alive
inline constexpr std::chrono::milliseconds kBodyTimeout{30'000};  // whole body, from its first read
inline constexpr std::chrono::milliseconds kReplyTimeout{30'000};  // writing one reply
inline constexpr std::chrono::milliseconds kDrainTimeout{2'000};   // unread body, no session
inline constexpr std::chrono::milliseconds kIdleEvictionAge{1'000};
inline constexpr size_t kMaxConnections = 4096;  // within the descriptor limit
inline constexpr uint32_t kMaxHeaderBytes = 64 * 1024;

struct BridgeLimits {
  std::chrono::milliseconds first_line_timeout = kFirstLineTimeout;
  std::chrono::milliseconds header_timeout = kHeaderTimeout;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  std::chrono::milliseconds reply_timeout = kReplyTimeout;
  std::chrono::milliseconds drain_timeout = kDrainTimeout;
  std::chrono::milliseconds idle_eviction_age = kIdleEvictionAge;
  size_t max_connections = kMaxConnections;
};

// What the bridge asks of the desktop, passed in so tests can answer
// without a display, a card or the real port. The programs use the defaults.
struct BridgeSeams {
  std::function<std::optional<std::filesystem::path>()> pick_media_folder;  // empty: the dialog
  std::function<bool(const std::string& origin)> confirm_pairing;           // empty: the dialog
  SystemView system_view;
  uint16_t port =
      kBridgePort;  // the gate still demands the Host "127.0.0.1:47831"; 0: any free port
  BridgeLimits limits;
};

struct BridgeState {
  std::shared_ptr<Engine> engine;
  BridgeSeams seams;

  std::mutex selections_mutex;
  std::map<std::string, Media> selections;  // media id -> listed medium; only grows

  std::mutex sessions_mutex;
  std::map<std::string, uint64_t> sessions;  // SHA-256 hex of a token -> expiry (Unix seconds)

  std::mutex pairing_lock;  // only ever tried, held through one pairing exchange

  std::atomic<uint16_t> listening_port{0};  // set by start_bridge once it listens

  std::optional<std::filesystem::path> pick_folder() const;
  bool confirm(const std::string& origin) const;
  std::vector<SourceVolume> removable_sources() const;
};

std::shared_ptr<BridgeState> new_bridge_state(std::shared_ptr<Engine> engine,
                                              BridgeSeams seams = {});

// What the handler hands the router for one request.
struct RequestContext {
  std::string method;
  std::string target;
  std::shared_ptr<BridgeState> state;
  std::string content_type;
  std::string origin;
  std::string pairing_header;
  std::string authorization;
  // The declared body length (Content-Length), when the request gave one.
  std::optional<uint64_t> content_length;
  // Reads the body, at most `max_bytes` of it (a longer body yields exactly
  // `max_bytes`, so the caller can tell it was too long). Chunked bodies too.
  std::function<Result<std::string>(size_t max_bytes)> read_body;
};

// Listens on 127.0.0.1 at the seam's port; connections are served on a few
// I/O threads and every route runs on a thread of its own while it runs. Fails with "Le port 47831
// est déjà utilisé".
Status start_bridge(const std::shared_ptr<BridgeState>& state);

// The route table: a success body, or an error text ("unauthorized" gives 401).
Result<nlohmann::json> route_request(RequestContext& context);

}  // namespace tessel

#endif  // TESSEL_BRIDGE_BRIDGE_H_
