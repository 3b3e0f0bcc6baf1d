// Test helpers of the bridge: a tiny blocking HTTP client over a raw socket
// that sends exactly the bytes a test gives and reads replies (status,
// headers in order, body), and a fixture that runs a bridge on a free port
// of 127.0.0.1 over an engine in a temporary folder.
#ifndef TESSEL_TESTS_BRIDGE_BRIDGE_FIXTURE_H_
#define TESSEL_TESTS_BRIDGE_BRIDGE_FIXTURE_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/server.h"
#include "engine/engine.h"

namespace tessel::testing {

using namespace std::chrono_literals;

inline constexpr const char* kTestOrigin = "http://127.0.0.1:5173";

inline Config test_config() {
  return Config{"novatrail-tessel-test", kTestOrigin, "http://127.0.0.1:9", true};
}

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header of that name, ignoring case; empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (same_name(key, name)) return value;
    }
    return {};
  }
  bool has_header(std::string_view name) const {
    for (const auto& entry : headers) {
      if (same_name(entry.first, name)) return true;
    }
    return false;
  }
  static bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }
};

// One client connection to 127.0.0.1:port.
class RawConnection {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes, 0 for the system's.
  explicit RawConnection(uint16_t port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Ends the sending half: the server reads the end of the stream.
  void shutdown_send() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

  // The next reply (an interim 1xx one too); none when the connection closed
  // first or nothing complete came within `timeout`. `head` for a HEAD reply.
  std::optional<HttpReply> read_reply(std::chrono::milliseconds timeout = 10s, bool head = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    HttpReply reply;
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    reply.status = std::atoi(status_line.c_str() + 9);
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    if (head || reply.status < 200 || reply.status == 204 || reply.status == 304) return reply;
    if (reply.header("transfer-encoding") == "chunked") {
      for (;;) {
        size_t size_end;
        while ((size_end = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        size_t size = std::stoul(buffer_.substr(0, size_end), nullptr, 16);
        while (buffer_.size() < size_end + 2 + size + 2) {
          if (!fill(deadline)) return std::nullopt;
        }
        reply.body += buffer_.substr(size_end + 2, size);
        buffer_.erase(0, size_end + 2 + size + 2);
        if (size == 0) return reply;
      }
    }
    std::string length = reply.header("content-length");
    if (length.empty()) {
      while (fill(deadline)) {
      }
      if (!eof_) return std::nullopt;
      reply.body = std::move(buffer_);
      buffer_.clear();
      return reply;
    }
    size_t size = std::stoul(length);
    while (buffer_.size() < size) {
      if (!fill(deadline)) return std::nullopt;
    }
    reply.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return reply;
  }

  // True when the server closes the connection within `timeout` (what it
  // sends before is dropped).
  bool wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) buffer_.clear();
    return eof_;
  }

  // True when any byte arrives within `timeout`; the bytes are kept.
  bool data_within(std::chrono::milliseconds timeout) {
    if (!buffer_.empty()) return true;
    fill(std::chrono::steady_clock::now() + timeout);
    return !buffer_.empty();
  }

 private:
  // Receives more bytes; false at the end of the stream, on an error or at the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd poller{fd_, POLLIN, 0};
    if (poll(&poller, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16 * 1024];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

// "METHOD target HTTP/1.1", the header lines as given, a blank line, the body.
// Nothing is added: a body needs its own length header.
inline std::string raw_request(std::string_view method, std::string_view target,
                               const std::vector<std::string>& header_lines,
                               std::string_view body = {}) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const std::string& line : header_lines) text += line + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

// The two header lines that pass the gate.
inline std::vector<std::string> gate_lines() {
  return {"Host: 127.0.0.1:47831", std::string("Origin: ") + kTestOrigin};
}

// One request on a new connection.
inline std::optional<HttpReply> round_trip(uint16_t port, std::string_view request_bytes,
                                           bool head = false) {
  RawConnection connection(port);
  if (!connection.send(request_bytes)) return std::nullopt;
  return connection.read_reply(10s, head);
}

// A temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tessel-bridge-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A bridge on a free port over an engine in a temporary folder. The clock
// reads `now` (Unix seconds) and the pairing dialog answers through `confirm`.
// A server runs until the test program ends, so tests never share one.
class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineSeams seams;
    seams.clock = [now = now_] { return WallTime(std::chrono::seconds(now->load())); };
    auto engine = make_engine(folder_.path(), test_config(), "test-credential", seams);
    ASSERT_TRUE(engine.ok()) << engine.error();
    engine_ = *engine;
  }

  // Starts a bridge over the fixture's engine; `router` replaces route_request.
  std::shared_ptr<BridgeState> start(BridgeLimits limits = {}, Router router = {}) {
    BridgeSeams seams;
    seams.port = 0;
    seams.limits = limits;
    seams.confirm_pairing = [confirm = confirm_](const std::string& origin) {
      return (*confirm)(origin);
    };
    auto state = new_bridge_state(engine_, std::move(seams));
    Status started = router ? start_bridge_server(state, std::move(router)) : start_bridge(state);
    EXPECT_TRUE(started.ok()) << started.error();
    port_ = state->listening_port;
    return state;
  }

  uint16_t port() const { return port_; }
  void set_now(int64_t seconds) { now_->store(seconds); }
  void on_confirm(std::function<bool(const std::string&)> answer) { *confirm_ = std::move(answer); }

  // One request through the gate: the gate lines, then `extra` lines, and a
  // Content-Length when there is a body.
  HttpReply call(std::string_view method, std::string_view target,
                 std::vector<std::string> extra = {}, std::string_view body = {}) {
    std::vector<std::string> lines = gate_lines();
    lines.insert(lines.end(), extra.begin(), extra.end());
    if (!body.empty()) lines.push_back("Content-Length: " + std::to_string(body.size()));
    std::optional<HttpReply> reply = round_trip(port_, raw_request(method, target, lines, body));
    EXPECT_TRUE(reply.has_value()) << method << " " << target << ": no reply";
    return reply.value_or(HttpReply{});
  }

  TempFolder folder_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<std::atomic<int64_t>> now_ =
      std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  std::shared_ptr<std::function<bool(const std::string&)>> confirm_ =
      std::make_shared<std::function<bool(const std::string&)>>(
          [](const std::string&) { return true; });
  uint16_t port_ = 0;
};

}  // namespace tessel::testing

#endif  // TESSEL_TESTS_BRIDGE_BRIDGE_FIXTURE_H_
