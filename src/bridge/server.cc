#include "bridge/server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bridge/connection_capacity.h"

namespace tessel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using net::awaitable;
using net::use_awaitable;

// An unread body up to this size is read and dropped after the reply so the
// connection can serve the next request; a longer one closes the connection.
constexpr uint64_t kMaxDrainBytes = 1024 * 1024;
// How long a closing connection still reads what the client sends, so that
// the close does not reset the connection before the client has the reply.
constexpr std::chrono::milliseconds kLingerTime{1000};
// Pause after a failed accept (out of descriptors), instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};
// While every connection slot is taken and none can be freed, how often the
// accept loop looks again.
constexpr std::chrono::milliseconds kFullRetryPause{10};
constexpr size_t kBodyPiece = 64 * 1024;
constexpr size_t kLinePiece = 4096;
// Bound of the read buffer. The parser limits the header but neither a
// chunk's extension line nor the trailer, which it keeps whole in this
// buffer; past the bound the read fails and the connection is closed.
constexpr size_t kMaxBufferedBytes = 4 * kMaxHeaderBytes;
// Threads that run the connections' I/O (never a route); four keep the
// route hand-offs of many keep-alive clients from queuing behind each other.
constexpr unsigned kIoThreads = 4;
// A route worker with nothing to do ends after this time, and at once when
// kSpareWorkers others are idle already: a burst of requests leaves no crowd
// of threads behind.
constexpr std::chrono::seconds kWorkerIdleTime{30};
constexpr size_t kSpareWorkers = 4;

std::string_view view(beast::string_view text) {
  return {text.data(), text.size()};
}

bool is_malformed(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::short_read;
}

// The threads that run routes, away from the I/O threads: a route may wait
// for a dialog, the engine, the web service or a slow body. An idle worker
// takes the next route; when none is idle a new thread starts, so a blocked
// route never delays another.
class RouteWorkers : public std::enable_shared_from_this<RouteWorkers> {
 public:
  // False when no worker is idle and no thread can be started.
  bool run(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (idle_ > queued_.size()) {
        queued_.push_back(std::move(task));
        ready_.notify_one();
        return true;
      }
    }
    try {
      std::thread([self = shared_from_this(), task = std::move(task)]() mutable {
        task();
        task = nullptr;
        self->serve_queue();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  void serve_queue() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (idle_ >= kSpareWorkers) return;
      ++idle_;
      bool woken = ready_.wait_for(lock, kWorkerIdleTime, [this] { return !queued_.empty(); });
      --idle_;
      if (!woken) return;
      std::function<void()> task = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queued_;
  size_t idle_ = 0;
};

class Connection;

// A connection's place in the table; only touched under the table's lock.
struct TableSlot;
struct Waiting {
  TableSlot* slot;
  std::weak_ptr<Connection> connection;
};
// The waiting connections in eviction order: by the time their claim on the
// slot counts from, then by the order they claimed it.
using WaitingKey = std::pair<Clock::time_point, uint64_t>;
using WaitingList = std::map<WaitingKey, Waiting>;
struct TableSlot {
  std::optional<WaitingList::iterator> waiting;
  // Where the connection's wait counts from: its first wait on its client
  // since it was opened or since its last request with a session.
  std::optional<WaitingKey> claim;
  bool evicted = false;
};

// Counts the connections being served, and keeps those that wait on their
// client (for a request: a new connection, an idle keep-alive one, a header
// still coming; and without a session: for a body, or for the client to take
// a reply) ordered by their claim. A claim is set at a connection's first
// wait and stays through the requests that carry no session: only a request
// with a session renews it, and its connection's next wait counts from its
// own start. When every slot is taken, the connection with the oldest claim
// that is waiting, if that claim is old enough, is closed to make room: a
// local program holding connections without a session, however busy it keeps
// them, cannot lock the web application out.
class ConnectionTable {
 public:
  ConnectionTable(size_t capacity, std::chrono::milliseconds eviction_age)
      : capacity_(std::max<size_t>(capacity, 1)), eviction_age_(eviction_age) {}

  void opened() {
    std::lock_guard lock(mutex_);
    ++active_;
  }
  void closed(TableSlot& slot) {
    std::lock_guard lock(mutex_);
    if (slot.waiting) waiting_.erase(*slot.waiting);
    slot.waiting.reset();
    if (!slot.evicted) --active_;
  }
  // The connection waits on its client, from its claim (set now when it has none).
  void start_waiting(TableSlot& slot, std::weak_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    if (slot.evicted || slot.waiting) return;
    if (!slot.claim) slot.claim = WaitingKey{Clock::now(), next_claim_++};
    slot.waiting = waiting_.emplace(*slot.claim, Waiting{&slot, std::move(connection)}).first;
  }
  // False when the connection was closed to make room and must end. Its
  // claim stays for its next wait.
  bool stop_waiting(TableSlot& slot) {
    std::lock_guard lock(mutex_);
    if (slot.waiting) waiting_.erase(*slot.waiting);
    slot.waiting.reset();
    return !slot.evicted;
  }
  // A request with a session: the connection's next wait counts from its start.
  void renew_claim(TableSlot& slot) {
    std::lock_guard lock(mutex_);
    if (!slot.waiting) slot.claim.reset();
  }
  // True when a new connection may be accepted; at the bound, evicts the
  // waiting connection with the oldest claim, when it is old enough, and
  // hands it back to be closed (it may be gone already).
  bool make_room(std::shared_ptr<Connection>& evicted) {
    std::lock_guard lock(mutex_);
    if (active_ < capacity_) return true;
    if (waiting_.empty() || Clock::now() - waiting_.begin()->first.first < eviction_age_) {
      return false;
    }
    Waiting oldest = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
    oldest.slot->waiting.reset();
    oldest.slot->evicted = true;
    --active_;
    evicted = oldest.connection.lock();
    return true;
  }

 private:
  std::mutex mutex_;
  const size_t capacity_;
  const std::chrono::milliseconds eviction_age_;
  size_t active_ = 0;
  uint64_t next_claim_ = 0;
  WaitingList waiting_;
};

// What every connection shares; lives as long as the process.
struct ServerCore {
  ServerCore(std::shared_ptr<BridgeState> bridge, Router route, size_t capacity)
      : state(std::move(bridge)),
        router(std::move(route)),
        limits(state->seams.limits),
        table(capacity, limits.idle_eviction_age) {}

  std::shared_ptr<BridgeState> state;
  Router router;
  BridgeLimits limits;
  ConnectionTable table;
  std::shared_ptr<RouteWorkers> workers = std::make_shared<RouteWorkers>();
};

// One client connection. Its I/O runs as a coroutine on the connection's
// strand of the I/O threads; the route runs on a worker, which reads the body
// by handing each read back to the strand and waiting for it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ServerCore> core)
      : stream_(std::move(socket)), core_(std::move(core)), limits_(core_->limits) {
    core_->table.opened();
  }
  ~Connection() { core_->table.closed(slot_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  TableSlot& slot() { return slot_; }
  net::any_io_executor executor() { return stream_.get_executor(); }

  static awaitable<void> run(std::shared_ptr<Connection> self) {
    try {
      bool first = true;
      while (co_await self->serve_one(first)) first = false;
    } catch (...) {
    }
    self->close();
  }

  // On the strand.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  // Serves one request; false when the connection is done.
  awaitable<bool> serve_one(bool first) {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The routes bound what they read. (An empty limit is mishandled by this
    // Boost version for bodies with a declared length.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    body_started_ = false;
    broken_ = false;
    admitted_ = false;
    body_error_.clear();

    beast::error_code ec = co_await read_header(first);
    if (ec) {
      if (is_malformed(ec)) {
        wait_on_client();
        BridgeReply bad{400, {}, {}};
        co_await send(bad, 11, false, false);
        co_await linger_close();
      }
      co_return false;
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
    admitted_ = carries_session(*core_->state, incoming.headers);
    if (admitted_) core_->table.renew_claim(slot_);

    std::optional<BridgeReply> reply = co_await run_route(incoming);
    if (!reply) {
      // No thread for the route: the server's own 500, and the connection ends.
      reply = BridgeReply{500, {}, {}};
      broken_ = true;
    }

    bool keep = parser_->keep_alive() && !broken_ && can_drain();
    bool head = request.method() == http::verb::head;
    wait_on_client();
    if (!co_await send(*reply, request.version(), keep, head)) co_return false;
    if (keep && !parser_->is_done()) keep = co_await drain();
    if (!keep) {
      if (parser_->is_done()) {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        co_await linger_close();
      }
    }
    co_return keep;
  }

  // Reads the next request's header. A new connection must send its request
  // line within the first-line deadline; the whole header, or the wait of an
  // idle keep-alive connection, is bounded by the header deadline.
  awaitable<beast::error_code> read_header(bool first) {
    Clock::time_point start = Clock::now();
    core_->table.start_waiting(slot_, weak_from_this());
    beast::error_code ec;
    if (first) {
      stream_.expires_at(start + std::min(limits_.first_line_timeout, limits_.header_timeout));
      while (!has_line() && buffer_.size() < kMaxHeaderBytes) {
        size_t got = co_await stream_.async_read_some(buffer_.prepare(kLinePiece),
                                                      net::redirect_error(use_awaitable, ec));
        buffer_.commit(got);
        if (ec) break;
      }
    }
    if (!ec) {
      stream_.expires_at(start + limits_.header_timeout);
      co_await http::async_read_header(stream_, buffer_, *parser_,
                                       net::redirect_error(use_awaitable, ec));
    }
    if (!core_->table.stop_waiting(slot_)) ec = net::error::operation_aborted;
    co_return ec;
  }

  // Without a session, the connection may be closed to make room from now
  // until its next request, as an idle one may: it only waits on its client
  // (for the body, to take the reply, to close). Its wait counts from its
  // claim, not from this request. A connection with a session keeps its slot
  // until its request is done.
  void wait_on_client() {
    if (!admitted_) core_->table.start_waiting(slot_, weak_from_this());
  }

  bool has_line() const {
    auto data = buffer_.cdata();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    return text.find('\n') != std::string_view::npos;
  }

  // Runs the route on a worker thread and comes back to the strand with its
  // reply; none when no thread could take it.
  awaitable<std::optional<BridgeReply>> run_route(const IncomingRequest& incoming) {
    using Signature = void(std::optional<BridgeReply>);
    auto strand = stream_.get_executor();
    // Named, not a temporary of the co_await expression: this compiler
    // destroys such temporaries twice.
    auto start = [this, strand, &incoming](auto handler) {
      auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
      bool started = core_->workers->run([this, strand, &incoming, waiting] {
        BridgeReply reply;
        try {
          reply = handle_request(core_->state, incoming, core_->router);
        } catch (...) {
          // A request abandoned by its handler gets the server's own 500.
          reply = BridgeReply{500, {}, {}};
          broken_ = true;
        }
        net::post(strand, [waiting, reply = std::move(reply)]() mutable {
          (*waiting)(std::optional<BridgeReply>(std::move(reply)));
        });
      });
      if (!started) net::post(strand, [waiting] { (*waiting)(std::optional<BridgeReply>()); });
    };
    std::optional<BridgeReply> reply =
        co_await net::async_initiate<const net::use_awaitable_t<>&, Signature>(start,
                                                                               use_awaitable);
    co_return reply;
  }

  // Runs `work` on the strand and waits for it; for the route's thread.
  template <typename T>
  T wait_on_strand(awaitable<T> work) {
    std::promise<T> done;
    std::future<T> result = done.get_future();
    net::co_spawn(stream_.get_executor(), std::move(work),
                  [&done](std::exception_ptr error, T value) {
                    if (error) {
                      done.set_exception(error);
                    } else {
                      done.set_value(std::move(value));
                    }
                  });
    return result.get();
  }

  bool can_drain() {
    if (parser_->is_done()) return true;
    // The client waits for "100 Continue" before it sends the body.
    if (expects_continue_ && !body_started_) return false;
    auto remaining = parser_->content_length_remaining();
    return !remaining || *remaining <= kMaxDrainBytes;
  }

  void fail(const beast::error_code& ec) {
    broken_ = true;
    body_error_ = ec.message();
  }

  // Starts the body on its first read: its deadline, and "100 Continue" when
  // the client waits for it. False when the connection failed.
  awaitable<bool> start_body() {
    if (body_started_) co_return true;
    body_started_ = true;
    body_deadline_ = Clock::now() + limits_.body_timeout;
    wait_on_client();
    if (!expects_continue_ || parser_->is_done()) co_return true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_at(body_deadline_);
    beast::error_code ec;
    co_await net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              net::redirect_error(use_awaitable, ec));
    if (ec) fail(ec);
    co_return !ec;
  }

  // Reads at most `size` bytes of the body into `data`; 0 at its end or when
  // the connection failed (then broken_ is set).
  awaitable<size_t> read_body_piece(char* data, size_t size) {
    if (broken_) co_return 0;
    if (!co_await start_body()) co_return 0;
    if (parser_->is_done() || size == 0) co_return 0;
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    body.more = true;
    stream_.expires_at(body_deadline_);
    beast::error_code ec;
    co_await http::async_read(stream_, buffer_, *parser_, net::redirect_error(use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      fail(ec);
      co_return 0;
    }
    co_return size - body.size;
  }

  // The route's body reader; runs on the route's thread.
  Result<std::string> read_body(size_t max_bytes) {
    if (broken_) return Error{body_error_.empty() ? "connection closed" : body_error_};
    std::string out;
    while (out.size() < max_bytes && !parser_->is_done()) {
      size_t old = out.size();
      size_t want = std::min(max_bytes - old, kBodyPiece);
      out.resize(old + want);
      size_t got = wait_on_strand(read_body_piece(out.data() + old, want));
      out.resize(old + got);
      if (got == 0) break;
    }
    if (broken_) return Error{body_error_};
    return out;
  }

  // Reads and drops the rest of the body; true when the connection can go on.
  // Without a session, only for a short time.
  awaitable<bool> drain() {
    if (!co_await start_body()) co_return false;
    if (!admitted_) body_deadline_ = std::min(body_deadline_, Clock::now() + limits_.drain_timeout);
    std::vector<char> scratch(16 * 1024);
    uint64_t dropped = 0;
    while (!parser_->is_done()) {
      size_t got = co_await read_body_piece(scratch.data(), scratch.size());
      if (got == 0) co_return false;
      dropped += got;
      if (dropped > kMaxDrainBytes) co_return false;
    }
    co_return true;
  }

  awaitable<bool> send(BridgeReply& reply, unsigned version, bool keep, bool head_only) {
    http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    response.body() = std::move(reply.body);
    if (reply.status != 204) response.content_length(response.body().size());
    response.keep_alive(keep);
    http::response_serializer<http::string_body> serializer{response};
    stream_.expires_after(limits_.reply_timeout);
    beast::error_code ec;
    if (head_only) {
      co_await http::async_write_header(stream_, serializer,
                                        net::redirect_error(use_awaitable, ec));
    } else {
      co_await http::async_write(stream_, serializer, net::redirect_error(use_awaitable, ec));
    }
    co_return !ec;
  }

  // Closes after reading, for a short time, what the client still sends.
  awaitable<void> linger_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    std::vector<char> scratch(4096);
    stream_.expires_after(kLingerTime);
    while (!ec) {
      co_await stream_.async_read_some(net::buffer(scratch),
                                       net::redirect_error(use_awaitable, ec));
    }
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kMaxBufferedBytes};
  std::optional<http::request_parser<http::buffer_body>> parser_;

  std::shared_ptr<ServerCore> core_;
  BridgeLimits limits_;
  TableSlot slot_;

  bool expects_continue_ = false;
  bool body_started_ = false;
  bool admitted_ = false;  // the request carries a live session
  bool broken_ = false;
  std::string body_error_;
  Clock::time_point body_deadline_;
};

// Accepts while a connection slot is free (or can be freed) and starts each
// connection's coroutine on a strand of its own.
awaitable<void> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<ServerCore> core) {
  auto executor = co_await net::this_coro::executor;
  net::steady_timer pause(executor);
  for (;;) {
    // Room is made only for a connection that is there to be accepted.
    beast::error_code waited;
    co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                 net::redirect_error(use_awaitable, waited));
    if (waited == net::error::bad_descriptor) co_return;
    std::shared_ptr<Connection> evicted;
    if (!core->table.make_room(evicted)) {
      pause.expires_after(kFullRetryPause);
      co_await pause.async_wait(use_awaitable);
      continue;
    }
    if (evicted) net::post(evicted->executor(), [evicted] { evicted->close(); });

    beast::error_code ec;
    auto strand = net::make_strand(executor);  // named: see run_route
    tcp::socket socket =
        co_await acceptor.async_accept(strand, net::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == net::error::bad_descriptor) co_return;
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(use_awaitable);
      continue;
    }
    std::shared_ptr<Connection> connection;
    try {
      connection = std::make_shared<Connection>(std::move(socket), core);
    } catch (const std::exception&) {
      continue;  // no memory for this one: it is closed, the others go on
    }
    net::co_spawn(connection->executor(), Connection::run(connection), net::detached);
  }
}

// Runs the I/O context until the process ends.
void run_io(net::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A handler outside any connection's coroutine failed; the others go on.
    }
  }
}

}  // namespace

struct BridgeServer {
  net::io_context io{static_cast<int>(kIoThreads)};
  tcp::acceptor acceptor{io};
  std::shared_ptr<ServerCore> core;
};

// Body of the accept thread: runs the accept loop and every connection's I/O
// on the server's I/O context, with kIoThreads - 1 more threads.
void bridge_accept_loop(std::unique_ptr<BridgeServer> server, std::shared_ptr<BridgeState> state) {
  (void)state;  // the core holds the server's reference
  net::co_spawn(server->io, accept_connections(server->acceptor, server->core), net::detached);
  for (unsigned i = 1; i < kIoThreads; ++i) {
    try {
      std::thread(run_io, std::ref(server->io)).detach();
    } catch (const std::system_error&) {
      break;  // fewer I/O threads, same service
    }
  }
  run_io(server->io);
}

Status start_bridge_server(const std::shared_ptr<BridgeState>& state, Router router) {
  const Error port_in_use{"Le port 47831 est déjà utilisé"};
  auto server = std::make_unique<BridgeServer>();
  server->core = std::make_shared<ServerCore>(
      state, std::move(router), connection_capacity(state->seams.limits.max_connections));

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
