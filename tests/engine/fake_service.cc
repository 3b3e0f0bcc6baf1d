#include "fake_service.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <strings.h>
#include <cstdlib>
#include <cstring>

namespace tessel::testing {

namespace {

// The few places where Winsock differs from POSIX sockets.
#ifdef _WIN32
constexpr int kNoSignal = 0;
// Winsock has no close-on-exec socket flag, so the constructor ORs in nothing here.
constexpr int kCloseOnExec = 0;
constexpr int kBothDirections = SD_BOTH;
// Lets Reader::fill call poll on both platforms.
int poll(pollfd* fds, unsigned long count, int timeout_ms) {
  return WSAPoll(fds, count, timeout_ms);
}
int close_socket(int fd) {
  return closesocket(static_cast<SOCKET>(fd));
}
int accept_connection(int fd) {
  SOCKET s = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
  // Maps INVALID_SOCKET to -1 so accept_loop's single `fd < 0` test covers both platforms.
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
// A blocked accept() returns when its socket is closed.
void stop_listening(int fd) {
  closesocket(static_cast<SOCKET>(fd));
}
// On Windows stop_listening has already closed the socket, so nothing is left to release after the
// acceptor is joined.
void release_listener(int /*fd*/) {}
// Built during static initialization, so WSAStartup runs once before any test creates a socket;
// failure aborts because no socket call could work afterwards.
struct WinsockStarted {
  WinsockStarted() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) std::abort();
  }
};
const WinsockStarted kWinsock;
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kCloseOnExec = SOCK_CLOEXEC;
constexpr int kBothDirections = SHUT_RDWR;
int close_socket(int fd) {
  return ::close(fd);
}
int accept_connection(int fd) {
  // SOCK_CLOEXEC keeps connection sockets out of child processes, matching the listener's flag.
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}
// A blocked accept() returns when its socket is shut down, not when closed.
void stop_listening(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}
// Called only after the acceptor thread has been joined, so accept never runs on a closed
// descriptor.
void release_listener(int fd) {
  ::close(fd);
}
#endif

// PUT targets that start with this go to put_handler_ and are listed by puts().
constexpr std::string_view kPutPrefix = "/put/";

bool iequals(std::string_view a, std::string_view b) {
  // The size check comes first, so strncasecmp compares whole names: "expect" matches "Expect",
  // but "Content" does not match "Content-Length".
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Leading spaces and tabs are dropped, and trailing ones plus "\r" are dropped too. An all-blank
// value gives "". For example, " 100-continue\t" becomes "100-continue".
std::string trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

// Unknown codes get "Status", so the status line always carries a phrase.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads from a connection with a short poll so that a stopping server is
// noticed; false at the end of the stream, an error, or the stop.
class Reader {
 public:
  // Holds a reference to the service's stopping_. serve threads are joined in the destructor, so
  // the flag outlives every Reader.
  Reader(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // Waits 50 ms per poll, so a stop is seen within about that long. One successful recv appends up
  // to 64 KiB and returns true. recv returning 0 means the peer closed.
  bool fill() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      int ready = poll(&p, 1, 50);
      if (ready < 0) return false;
      if (ready == 0) continue;
      char chunk[64 * 1024];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  // The text up to `delimiter`, which is consumed too.
  bool read_until(std::string_view delimiter, std::string& out) {
    size_t at;
    // Bytes after the delimiter stay in buffer_, so body bytes that arrived with the head are kept
    // for the later reads.
    while ((at = buffer_.find(delimiter)) == std::string::npos) {
      if (!fill()) return false;
    }
    out = buffer_.substr(0, at);
    buffer_.erase(0, at + delimiter.size());
    return true;
  }

  bool read_exactly(size_t count, std::string& out) {
    while (buffer_.size() < count) {
      if (!fill()) return false;
    }
    // Appends instead of assigning, so the data of successive chunks builds up in one body.
    out.append(buffer_, 0, count);
    buffer_.erase(0, count);
    return true;
  }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::string buffer_;
};

// Loops over partial sends. kNoSignal stops a send to a departed client from raising SIGPIPE, so
// the send fails and this returns false.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), static_cast<int>(data.size()), kNoSignal);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Splits the request line at its first and last space. "PUT /put/a HTTP/1.1" gives method "PUT"
// and target "/put/a". A line with fewer than two spaces fails.
bool read_request(Reader& reader, int fd, FakeRequest& request) {
  std::string head;
  if (!reader.read_until("\r\n\r\n", head)) return false;
  size_t line_end = head.find("\r\n");
  std::string_view request_line = std::string_view(head).substr(0, line_end);
  size_t first = request_line.find(' ');
  size_t last = request_line.rfind(' ');
  if (first == std::string_view::npos || last == first) return false;
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, last - first - 1));
  // Each pass starts after the previous CRLF. The final line runs to the end of head because
  // read_until consumed the blank line. Lines without a colon are skipped, and names are kept as
  // sent.
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = std::string_view(head).substr(
        start, line_end == std::string::npos ? std::string::npos : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // The interim reply must go out before the body is read, because such a client waits for it
  // before sending.
  if (auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
    if (!write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  // Chunked encoding is checked before Content-Length, so it wins when both are present.
  if (auto encoding = request.header("Transfer-Encoding");
      encoding && iequals(*encoding, "chunked")) {
    for (;;) {
      std::string size_line;
      if (!reader.read_until("\r\n", size_line)) return false;
      // Hex size, for example "1a" is 26. strtoull stops at the first non-hex character, so a
      // chunk extension after ';' is ignored.
      size_t size = std::strtoull(size_line.c_str(), nullptr, 16);
      // The zero-size chunk ends the body. Trailer lines are read and discarded up to the empty
      // line.
      if (size == 0) {
        std::string trailer;
        do {
          if (!reader.read_until("\r\n", trailer)) return false;
        } while (!trailer.empty());
        return true;
      }
      std::string crlf;
      // Each chunk's data is followed by its own CRLF, which is consumed apart from the data.
      if (!reader.read_exactly(size, request.body) || !reader.read_until("\r\n", crlf)) {
        return false;
      }
    }
  }
  // Without either length header the body stays empty, as for a GET.
  if (auto length = request.header("Content-Length")) {
    size_t count = std::strtoull(length->c_str(), nullptr, 10);
    request.body.reserve(count);
    return reader.read_exactly(count, request.body);
  }
  return true;
}

}  // namespace

// Linear scan in arrival order, so the first of several same-named headers is returned.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Does not throw: a body that is not JSON yields a discarded value, which action() rejects through
// is_object().
nlohmann::json FakeRequest::json() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// Returns "" for a non-object body, a missing "action" or a non-string one.
std::string FakeRequest::action() const {
  nlohmann::json value = json();
  if (!value.is_object()) return "";
  auto it = value.find("action");
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

FakeReply FakeReply::json(const nlohmann::json& value, int status) {
  return FakeReply{status, value.dump(), {{"Content-Type", "application/json"}}};
}

FakeReply FakeReply::text(std::string body, int status) {
  return FakeReply{status, std::move(body), {}};
}

// Status 0 makes serve close the connection without writing anything.
FakeReply FakeReply::hang_up() {
  return FakeReply{0, "", {}};
}

FakeService::FakeService() {
  // Port 0 lets the system pick a free port, which getsockname reads back. Any failure aborts,
  // since no test could reach the server.
  listen_fd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM | kCloseOnExec, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  // Started last, after port_ is set and the socket is listening.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeService::~FakeService() {
  // Set first so accept_loop and every Reader stop instead of waiting for more input.
  stopping_ = true;
  stop_listening(listen_fd_);
  // The acceptor is joined before connections_ is taken, so no thread can be added after the swap.
  acceptor_.join();
  release_listener(listen_fd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped under the lock but joined outside it. serve threads take mutex_ to record requests,
    // so joining while holding it could deadlock.
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
}

std::string FakeService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeService::put_url(const std::string& name) const {
  return base_url() + std::string(kPutPrefix) + name;
}

void FakeService::handle(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void FakeService::handle_puts(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  put_handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// The copy is taken under the lock and filtered afterwards. The method match is exact and
// case-sensitive.
std::vector<FakeRequest> FakeService::requests(std::string_view method) const {
  std::vector<FakeRequest> out;
  for (FakeRequest& request : requests()) {
    if (request.method == method) out.push_back(std::move(request));
  }
  return out;
}

// One entry per POST, with "" for bodies that have no string "action".
std::vector<std::string> FakeService::actions() const {
  std::vector<std::string> out;
  for (const FakeRequest& request : requests("POST")) out.push_back(request.action());
  return out;
}

std::vector<std::pair<std::string, std::string>> FakeService::puts() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const FakeRequest& request : requests("PUT")) {
    // Pairs the whole target, prefix included, with the kept body.
    if (request.target.starts_with(kPutPrefix)) out.emplace_back(request.target, request.body);
  }
  return out;
}

// Only the recorded requests are dropped; the handlers stay.
void FakeService::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// A failed accept is retried unless stopping. Connection threads are kept until the destructor
// joins them, so they pile up for the life of the service.
void FakeService::accept_loop() {
  while (!stopping_) {
    int fd = accept_connection(listen_fd_);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// One request per connection: the reply says "Connection: close".
void FakeService::serve(int fd) {
  Reader reader(fd, stopping_);
  FakeRequest request;
  // A request that is malformed, cut short or interrupted by a stop is neither recorded nor
  // answered.
  if (read_request(reader, fd, request)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the handler runs, so requests() shows it even when the handler blocks or
      // hangs up.
      requests_.push_back(request);
    }
    FakeReply reply = answer(request);
    if (reply.status != 0) {
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                         "\r\nConnection: close\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      // 1xx, 204 and 304 replies carry neither Content-Length nor body. For example, text("", 204)
      // writes only the status line, "Connection: close", the handler headers and a blank line.
      bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
      if (!bodiless) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      head += "\r\n";
      if (!bodiless) head += reply.body;
      write_all(fd, head);
    }
  }
  ::shutdown(fd, kBothDirections);
  // The shutdown first makes the peer see the end of the stream before the descriptor is freed.
  close_socket(fd);
}

FakeReply FakeService::answer(const FakeRequest& request) {
  Handler handler;
  bool sink = request.method == "PUT" && request.target.starts_with(kPutPrefix);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handler is copied under the lock and called outside it, so handlers may block, run in
    // parallel and be replaced while running.
    handler = sink ? put_handler_ : handler_;
  }
  if (handler) return handler(request);
  // Without a handler, sink PUTs get 200 with an empty body and everything else gets 404.
  return sink ? FakeReply::text("") : FakeReply::text("", 404);
}

}  // namespace tessel::testing
