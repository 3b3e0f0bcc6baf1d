#include "bridge/server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tessel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// An unread body up to this size is read and dropped after the reply so the
// connection can serve the next request; a longer one closes the connection.
constexpr uint64_t kMaxDrainBytes = 1024 * 1024;
// How long a closing connection still reads what the client sends, so that
// the close does not reset the connection before the client has the reply.
constexpr std::chrono::milliseconds kLingerTime{1000};
// Pause after a failed accept (out of descriptors), instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};
constexpr size_t kBodyPiece = 64 * 1024;
// Bound of the read buffer. The parser limits the header but neither a
// chunk's extension line nor the trailer, which it keeps whole in this
// buffer; past the bound the read fails and the connection is closed.
constexpr size_t kMaxBufferedBytes = 4 * kMaxHeaderBytes;

// Counts the connections being served; the accept loop waits for a free one.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(size_t count) : free_(std::max<size_t>(count, 1)) {}
  void acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t free_;
};

std::string_view view(beast::string_view text) {
  return {text.data(), text.size()};
}

bool is_malformed(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::short_read;
}

// One client connection, served on its own thread with its own I/O context.
// Operations are asynchronous only so that beast's deadlines apply; each one
// runs to completion before the next starts.
class Connection {
 public:
  Connection(std::shared_ptr<BridgeState> state, Router router,
             std::shared_ptr<ConnectionSlots> slots)
      : state_(std::move(state)),
        router_(std::move(router)),
        slots_(std::move(slots)),
        limits_(state_->seams.limits) {}
  ~Connection() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    slots_->release();
  }

  tcp::socket& socket() { return stream_.socket(); }

  void serve() {
    while (serve_one()) {
    }
  }

 private:
  template <typename Start>
  beast::error_code run(Start&& start) {
    beast::error_code result = net::error::operation_aborted;
    start([&result](beast::error_code ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run();
    return result;
  }

  // Serves one request; false when the connection is done.
  bool serve_one() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The routes bound what they read. (An empty limit is mishandled by this
    // Boost version for bodies with a declared length.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    body_started_ = false;
    broken_ = false;

    stream_.expires_after(limits_.header_timeout);
    beast::error_code ec =
        run([&](auto handler) { http::async_read_header(stream_, buffer_, *parser_, handler); });
    if (ec) {
      if (is_malformed(ec)) {
        BridgeReply bad{400, {}, {}};
        send(bad, 11, false, false);
        linger_close();
      }
      return false;
    }

    const auto& request = parser_->get();
    expects_continue_ = beast::iequals(request[http::field::expect], "100-continue");
    IncomingRequest incoming;
    incoming.method = view(request.method_string());
    incoming.target = view(request.target());
    for (const auto& field : request)
      incoming.headers.emplace_back(view(field.name_string()), view(field.value()));
    if (auto length = parser_->content_length()) incoming.content_length = *length;
    incoming.read_body = [this](size_t max_bytes) { return read_body(max_bytes); };

    BridgeReply reply;
    try {
      reply = handle_request(state_, incoming, router_);
    } catch (...) {
      // A request abandoned by its handler gets the server's own 500.
      reply = BridgeReply{500, {}, {}};
      broken_ = true;
    }

    bool keep = parser_->keep_alive() && !broken_ && can_drain();
    bool head = request.method() == http::verb::head;
    if (!send(reply, request.version(), keep, head)) return false;
    if (keep && !parser_->is_done()) keep = drain();
    if (!keep) {
      if (parser_->is_done()) {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        linger_close();
      }
    }
    return keep;
  }

  bool can_drain() {
    if (parser_->is_done()) return true;
    // The client waits for "100 Continue" before it sends the body.
    if (expects_continue_ && !body_started_) return false;
    auto remaining = parser_->content_length_remaining();
    return !remaining || *remaining <= kMaxDrainBytes;
  }

  Status start_body() {
    if (body_started_) return ok_status();
    body_started_ = true;
    body_deadline_ = std::chrono::steady_clock::now() + limits_.body_timeout;
    if (!expects_continue_ || parser_->is_done()) return ok_status();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_at(body_deadline_);
    beast::error_code ec = run([&](auto handler) {
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()), handler);
    });
    if (ec) return fail(ec);
    return ok_status();
  }

  Status fail(const beast::error_code& ec) {
    broken_ = true;
    body_error_ = ec.message();
    return Error{body_error_};
  }

  // Reads at most `size` bytes of the body into `data`; 0 at its end.
  Result<size_t> read_body_piece(char* data, size_t size) {
    if (broken_) return Error{body_error_.empty() ? "connection closed" : body_error_};
    if (Status s = start_body(); !s) return s.take_error();
    if (parser_->is_done() || size == 0) return size_t{0};
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    body.more = true;
    stream_.expires_at(body_deadline_);
    beast::error_code ec =
        run([&](auto handler) { http::async_read(stream_, buffer_, *parser_, handler); });
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return fail(ec).take_error();
    return size - body.size;
  }

  Result<std::string> read_body(size_t max_bytes) {
    std::string out;
    while (out.size() < max_bytes && !parser_->is_done()) {
      size_t old = out.size();
      size_t want = std::min(max_bytes - old, kBodyPiece);
      out.resize(old + want);
      Result<size_t> got = read_body_piece(out.data() + old, want);
      if (!got) return got.take_error();
      out.resize(old + *got);
      if (*got == 0) break;
    }
    if (broken_) return Error{body_error_};
    return out;
  }

  // Reads and drops the rest of the body; true when the connection can go on.
  bool drain() {
    char scratch[16 * 1024];
    uint64_t dropped = 0;
    while (!parser_->is_done()) {
      Result<size_t> got = read_body_piece(scratch, sizeof scratch);
      if (!got || *got == 0) return false;
      dropped += *got;
      if (dropped > kMaxDrainBytes) return false;
    }
    return true;
  }

  bool send(BridgeReply& reply, unsigned version, bool keep, bool head_only) {
    http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    response.body() = std::move(reply.body);
    if (reply.status != 204) response.content_length(response.body().size());
    response.keep_alive(keep);
    http::response_serializer<http::string_body> serializer{response};
    stream_.expires_after(limits_.reply_timeout);
    beast::error_code ec = run([&](auto handler) {
      if (head_only) {
        http::async_write_header(stream_, serializer, handler);
      } else {
        http::async_write(stream_, serializer, handler);
      }
    });
    return !ec;
  }

  // Closes after reading, for a short time, what the client still sends.
  void linger_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    char scratch[4096];
    stream_.expires_after(kLingerTime);
    while (!run([&](auto handler) { stream_.async_read_some(net::buffer(scratch), handler); })) {
    }
  }

  net::io_context io_{1};
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_{kMaxBufferedBytes};
  std::optional<http::request_parser<http::buffer_body>> parser_;

  std::shared_ptr<BridgeState> state_;
  Router router_;
  std::shared_ptr<ConnectionSlots> slots_;
  BridgeLimits limits_;

  bool expects_continue_ = false;
  bool body_started_ = false;
  bool broken_ = false;
  std::string body_error_;
  std::chrono::steady_clock::time_point body_deadline_;
};

}  // namespace

struct BridgeServer {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  Router router;
  std::shared_ptr<ConnectionSlots> slots;
};

// Body of the accept thread: waits for a free connection slot, accepts, and
// serves the connection on a detached thread of its own.
void bridge_accept_loop(std::unique_ptr<BridgeServer> server, std::shared_ptr<BridgeState> state) {
  for (;;) {
    server->slots->acquire();
    std::unique_ptr<Connection> connection;
    try {
      connection = std::make_unique<Connection>(state, server->router, server->slots);
    } catch (...) {
      server->slots->release();
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    beast::error_code ec;
    server->acceptor.accept(connection->socket(), ec);
    if (ec) {
      connection.reset();
      if (ec == net::error::bad_descriptor) return;
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    try {
      std::thread([connection = std::move(connection)]() mutable {
        try {
          connection->serve();
        } catch (...) {
        }
        connection.reset();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this connection: it is closed, the others go on.
    }
  }
}

Status start_bridge_server(const std::shared_ptr<BridgeState>& state, Router router) {
  const Error port_in_use{"Le port 47831 est déjà utilisé"};
  auto server = std::make_unique<BridgeServer>();
  server->router = std::move(router);
  server->slots = std::make_shared<ConnectionSlots>(state->seams.limits.max_connections);

  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1", ec), state->seams.port);
  if (ec) return port_in_use;
  server->acceptor.open(endpoint.protocol(), ec);
  if (ec) return port_in_use;
  // Lets a restarted program listen while old connections linger; Linux still
  // refuses the address while another socket listens on it.
  server->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return port_in_use;
  server->acceptor.bind(endpoint, ec);
  if (ec) return port_in_use;
  server->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return port_in_use;
  tcp::endpoint bound = server->acceptor.local_endpoint(ec);
  if (ec) return port_in_use;
  state->listening_port = bound.port();

  try {
    std::thread(bridge_accept_loop, std::move(server), state).detach();
  } catch (const std::system_error&) {
    std::abort();  // no accept thread: a broken invariant of the start-up
  }
  return ok_status();
}

Status start_bridge(const std::shared_ptr<BridgeState>& state) {
  return start_bridge_server(state, route_request);
}

}  // namespace tessel
