// GET /hello from a well-behaved client while a local program floods the
// bridge with connections that never finish a request (silent, dripping the
// request line or the headers, half closed, idle after a request, a declared
// body withheld after the reply), or that keep sending a cheap request the
// gate refuses ("busy": one 0.7 s after each reply), reopening each one as
// soon as the bridge closes it. The bridge runs in a child process of its
// own, so its peak memory (VmHWM) is its own.
//
//   bridge_flood_bench [--rounds N] [--requests N] [--cap N] [--busy-seconds N]
//                      [--arena-max N]
//       latency p50/p99 of /hello with 0, 64 and 1,000 hostile connections of
//       the kinds that never finish a request, medians of N rounds (default
//       3), and the bridge's peak memory; then /hello for N seconds (default
//       15) while busy connections fill the bridge's default bound; then, on
//       a second bridge whose connection bound is lowered to N (default 256),
//       /hello while 1.25 N connections of one kind (idle, half-sent header,
//       body withheld, busy) fill the bound and the backlog
//   bridge_flood_bench --soak SECONDS [--arena-max N]
//       1,000 hostile connections for SECONDS (at most 3600), the bridge's
//       memory and /hello's latency every 10 s
//
// Loopback only; the bridge listens on a free port and ends with the bench.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/connection_capacity.h"
#include "engine/engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kHello =
    "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:47831\r\nOrigin: http://127.0.0.1:5173\r\n\r\n";
constexpr auto kDripInterval = 500ms;
constexpr auto kReopenPause = 50ms;
// A request whose body never comes; the gate refuses it at once.
const std::string kWithheldBody = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
// A cheap request without a session: no Origin, so the gate's 403, and the
// connection stays open.
const std::string kRefused = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:47831\r\n\r\n";
constexpr auto kBusyInterval = 700ms;  // from a busy connection's reply to its next request

// Child: a bridge over an engine in a temporary folder, at most
// `max_connections` at once (0: the default); writes its port to `port_pipe`
// and serves until killed.
[[noreturn]] void run_bridge(const std::string& folder, int port_pipe, int arena_max,
                             size_t max_connections) {
  using namespace tessel;
  if (arena_max > 0) mallopt(M_ARENA_MAX, arena_max);
  Config config{"novatrail-tessel-test", "http://127.0.0.1:5173", "http://127.0.0.1:9", true};
  auto engine = make_engine(folder, config, "bench-credential");
  if (!engine) _exit(1);
  BridgeSeams seams;
  seams.port = 0;
  if (max_connections > 0) seams.limits.max_connections = max_connections;
  auto state = new_bridge_state(*engine, seams);
  if (!start_bridge(state)) _exit(1);
  uint16_t port = state->listening_port;
  if (write(port_pipe, &port, sizeof port) != sizeof port) _exit(1);
  close(port_pipe);
  for (;;) pause();
}

// The number of one line of /proc/PID/status, e.g. "VmHWM" (KiB).
long status_value(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

int open_socket(uint16_t port, bool blocking) {
  int fd = socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// The length of the first reply in `text` when it has arrived whole; none yet.
std::optional<size_t> whole_reply(const std::string& text) {
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  size_t at = text.find("Content-Length: ");
  size_t length = at == std::string::npos || at > end ? 0 : std::stoul(text.substr(at + 16));
  if (text.size() < end + 4 + length) return std::nullopt;
  return end + 4 + length;
}

// The ways of the hostile program's connections.
enum class Mode {
  kSilent,
  kSlowLine,
  kSlowHeaders,
  kHalfClosed,
  kIdleAfterRequest,
  kBodyWithheld,
  kBusy,
};
// The ways that never finish a request, which the mixed flood cycles through.
constexpr Mode kMixed[] = {Mode::kSilent,     Mode::kSlowLine,         Mode::kSlowHeaders,
                           Mode::kHalfClosed, Mode::kIdleAfterRequest, Mode::kBodyWithheld};

// The hostile program: `count` connections, each in one of the ways (all in
// `only` when given), each reopened after the bridge closes it.
class Flood {
 public:
  Flood(uint16_t port, int count, std::optional<Mode> only = std::nullopt)
      : port_(port), slots_(count) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].mode = only.value_or(kMixed[i % std::size(kMixed)]);
    }
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Slot& slot : slots_) {
      if (slot.fd >= 0) close(slot.fd);
      slot.fd = -1;
    }
  }
  int open_count() const { return open_; }
  long reopened() const { return reopened_; }
  long answered() const { return answered_; }  // replies to busy connections

 private:
  struct Slot {
    Mode mode;
    int fd = -1;
    bool connected = false;
    size_t sent = 0;         // bytes of the dripped text sent
    Clock::time_point next;  // next drip, request, or reopening
    bool awaiting = false;   // busy: its request is not answered yet
    std::string received;    // busy: the reply so far
  };

  void begin(Slot& slot) {
    slot.connected = true;
    slot.sent = 0;
    slot.next = Clock::now() + kDripInterval;
    slot.awaiting = false;
    slot.received.clear();
    switch (slot.mode) {
      case Mode::kSilent:
      case Mode::kSlowLine:
        break;
      case Mode::kSlowHeaders:
        send_text(slot, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:47831\r\nX-Drip: ");
        break;
      case Mode::kHalfClosed:
        send_text(slot, "GET /hello HTTP/1.1\r\nHost: 127.0");
        shutdown(slot.fd, SHUT_WR);
        break;
      case Mode::kIdleAfterRequest:
        send_text(slot, kHello);
        break;
      case Mode::kBodyWithheld:
        send_text(slot, kWithheldBody);
        break;
      case Mode::kBusy:
        send_text(slot, kRefused);
        slot.awaiting = true;
        break;
    }
  }

  // Busy: takes the complete replies from what arrived; after each, the next
  // request waits kBusyInterval.
  void take_replies(Slot& slot, Clock::time_point now) {
    while (std::optional<size_t> length = whole_reply(slot.received)) {
      slot.received.erase(0, *length);
      slot.awaiting = false;
      slot.next = now + kBusyInterval;
      ++answered_;
    }
  }

  void send_text(Slot& slot, const std::string& text) {
    ssize_t ignored = send(slot.fd, text.data(), text.size(), MSG_NOSIGNAL);
    (void)ignored;
  }

  void drip(Slot& slot, Clock::time_point now) {
    if (now < slot.next) return;
    slot.next = now + kDripInterval;
    if (slot.mode == Mode::kSlowLine) {
      send_text(slot, kHello.substr(slot.sent % 16, 1));  // never ends the line
      ++slot.sent;
    } else if (slot.mode == Mode::kSlowHeaders) {
      send_text(slot, "a");
    } else if (slot.mode == Mode::kBusy) {
      if (slot.awaiting) return;
      send_text(slot, kRefused);
      slot.awaiting = true;
    }
  }

  void drop(Slot& slot, Clock::time_point now) {
    close(slot.fd);
    slot.fd = -1;
    slot.connected = false;
    slot.next = now + kReopenPause;
    --open_;
    ++reopened_;
  }

  void run() {
    std::vector<pollfd> polled;
    std::vector<Slot*> owners;
    char scratch[4096];
    while (!stop_) {
      Clock::time_point now = Clock::now();
      polled.clear();
      owners.clear();
      for (Slot& slot : slots_) {
        if (slot.fd < 0) {
          if (now < slot.next) continue;
          slot.fd = open_socket(port_, false);
          if (slot.fd < 0) {
            slot.next = now + kReopenPause;
            continue;
          }
          ++open_;
        }
        if (slot.connected) drip(slot, now);
        polled.push_back({slot.fd, static_cast<short>(slot.connected ? POLLIN : POLLOUT), 0});
        owners.push_back(&slot);
      }
      if (poll(polled.data(), polled.size(), 20) < 0) continue;
      now = Clock::now();
      for (size_t i = 0; i < polled.size(); ++i) {
        Slot& slot = *owners[i];
        short events = polled[i].revents;
        if (events == 0) continue;
        if (!slot.connected) {
          int error = 0;
          socklen_t length = sizeof error;
          getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error != 0 || (events & (POLLERR | POLLHUP))) {
            drop(slot, now);
          } else {
            begin(slot);
          }
          continue;
        }
        ssize_t got = recv(slot.fd, scratch, sizeof scratch, 0);
        if (got <= 0 && !(got < 0 && errno == EAGAIN)) {
          drop(slot, now);
        } else if (got > 0 && slot.mode == Mode::kBusy) {
          slot.received.append(scratch, static_cast<size_t>(got));
          take_replies(slot, now);
        }
      }
    }
  }

  uint16_t port_;
  std::vector<Slot> slots_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> open_ = 0;
  std::atomic<long> reopened_ = 0;
  std::atomic<long> answered_ = 0;
};

// One GET /hello on a new connection, as the web application sends it; the
// time to the whole reply, or none on failure or after 5 s.
std::optional<double> hello_ms(uint16_t port) {
  Clock::time_point begin = Clock::now();
  Clock::time_point deadline = begin + 5s;
  int fd = open_socket(port, true);
  if (fd < 0) return std::nullopt;
  std::optional<double> result;
  if (send(fd, kHello.data(), kHello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kHello.size())) {
    std::string reply;
    char chunk[4096];
    for (;;) {
      if (whole_reply(reply)) {
        if (reply.rfind("HTTP/1.1 200", 0) == 0) {
          result = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        }
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd poller{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&poller, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      reply.append(chunk, static_cast<size_t>(got));
    }
  }
  close(fd);
  return result;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double median(std::vector<double> values) {
  return percentile(std::move(values), 0.5);
}

struct Sample {
  double p50 = -1, p99 = -1, max = -1;  // of the answered ones; -1: none
  int sent = 0;
  int failed = 0;     // no reply within 5 s
  int within_1s = 0;  // answered within 1 s
};

// `count` requests, one every 5 ms, as many as are sent within `budget`.
Sample measure(uint16_t port, int count, Clock::duration budget = Clock::duration::max()) {
  std::vector<double> times;
  Sample sample;
  Clock::time_point begin = Clock::now();
  for (int i = 0; i < count && Clock::now() - begin < budget; ++i) {
    ++sample.sent;
    if (auto ms = hello_ms(port)) {
      times.push_back(*ms);
      if (*ms <= 1000) ++sample.within_1s;
    } else {
      ++sample.failed;
    }
    std::this_thread::sleep_for(5ms);
  }
  sample.p50 = percentile(times, 0.5);
  sample.p99 = percentile(times, 0.99);
  sample.max = times.empty() ? -1 : *std::max_element(times.begin(), times.end());
  return sample;
}

// Waits until the flood holds its connections, at most 5 s, then 1 s more so
// that the drippers are well under way.
void settle(const Flood& flood, int count) {
  Clock::time_point deadline = Clock::now() + 5s;
  while (flood.open_count() < count && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
}

// Raises the soft descriptor limit to the hard one (the bridge child
// inherits it); the soft limit in force after.
long raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

int usage() {
  std::fprintf(stderr,
               "usage: bridge_flood_bench [--rounds N] [--requests N] [--cap N] "
               "[--busy-seconds N] [--soak SECONDS] [--arena-max N]\n");
  return 2;
}

struct BridgeChild {
  pid_t pid = -1;
  uint16_t port = 0;
};

// Starts a bridge in a child process over an engine in `folder`.
std::optional<BridgeChild> spawn_bridge(const std::string& folder, int arena_max,
                                        size_t max_connections) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(pipe_ends[0]);
    run_bridge(folder, pipe_ends[1], arena_max, max_connections);
  }
  close(pipe_ends[1]);
  BridgeChild child{pid, 0};
  bool started = read(pipe_ends[0], &child.port, sizeof child.port) == sizeof child.port;
  close(pipe_ends[0]);
  if (!started) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return child;
}

void end_bridge(const BridgeChild& child) {
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
}

// /hello while connections of one kind, without a session, fill the bound of
// a bridge that serves at most `cap` connections, and more of them wait in
// its listen backlog. Each kind's requests stop after 30 s.
void measure_filled_bound(const BridgeChild& bridge, size_t cap, int requests) {
  const int hostile = static_cast<int>(cap + cap / 4);
  tessel::BridgeLimits limits;
  std::printf(
      "\nbound of %zu connections filled by %d of one kind; eviction age %lld ms, drain of a body "
      "without a session %lld ms, body deadline %lld ms, header deadline %lld ms; busy: a "
      "request %lld ms after each reply; %u CPUs\n",
      cap, hostile, static_cast<long long>(limits.idle_eviction_age.count()),
      static_cast<long long>(limits.drain_timeout.count()),
      static_cast<long long>(limits.body_timeout.count()),
      static_cast<long long>(limits.header_timeout.count()),
      static_cast<long long>(std::chrono::milliseconds(kBusyInterval).count()),
      std::thread::hardware_concurrency());
  std::printf("%-16s %9s %9s %9s %9s %7s %10s\n", "kind", "p50 ms", "p99 ms", "max ms", "<=1 s",
              "failed", "reopened");
  const std::pair<const char*, Mode> kinds[] = {
      {"idle", Mode::kIdleAfterRequest},
      {"half-sent header", Mode::kSlowHeaders},
      {"body withheld", Mode::kBodyWithheld},
      {"busy", Mode::kBusy},
  };
  for (const auto& [name, mode] : kinds) {
    Flood flood(bridge.port, hostile, mode);
    flood.start();
    settle(flood, hostile);
    Sample sample = measure(bridge.port, requests, 30s);
    flood.stop();
    std::printf("%-16s %9.3f %9.3f %9.3f %5d/%-3d %7d %10ld\n", name, sample.p50, sample.p99,
                sample.max, sample.within_1s, sample.sent, sample.failed, flood.reopened());
    std::fflush(stdout);
    std::this_thread::sleep_for(1s);
  }
}

// /hello for `seconds` while busy connections, one for each slot of the
// bridge's default bound, keep every slot (the client's descriptors allowing).
void measure_busy_default_bound(const BridgeChild& bridge, int seconds, long descriptor_limit) {
  const size_t cap = tessel::connection_capacity(tessel::kMaxConnections);
  int busy = static_cast<int>(cap);
  if (descriptor_limit > 0) busy = static_cast<int>(std::min<long>(busy, descriptor_limit - 64));
  std::printf(
      "\ndefault bound: %zu connections (of %zu wanted), %d busy ones (a request %lld ms after "
      "each reply) for %d s; eviction age %lld ms; descriptor limit %ld; %u CPUs\n",
      cap, tessel::kMaxConnections, busy,
      static_cast<long long>(std::chrono::milliseconds(kBusyInterval).count()), seconds,
      static_cast<long long>(tessel::kIdleEvictionAge.count()), descriptor_limit,
      std::thread::hardware_concurrency());
  Flood flood(bridge.port, busy, Mode::kBusy);
  flood.start();
  settle(flood, busy);
  long answered_before = flood.answered();
  Clock::time_point begin = Clock::now();
  Sample sample = measure(bridge.port, 1'000'000, std::chrono::seconds(seconds));
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  long answered = flood.answered() - answered_before;
  int held = flood.open_count();
  flood.stop();
  std::printf("%9s %9s %9s %9s %7s %10s %12s %8s\n", "p50 ms", "p99 ms", "max ms", "<=1 s",
              "failed", "reopened", "busy req/s", "open");
  std::printf("%9.3f %9.3f %9.3f %5d/%-3d %7d %10ld %12.0f %8d\n", sample.p50, sample.p99,
              sample.max, sample.within_1s, sample.sent, sample.failed, flood.reopened(),
              static_cast<double>(answered) / elapsed, held);
  std::fflush(stdout);
  std::this_thread::sleep_for(1s);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, requests = 400, soak = 0, arena_max = 0, cap = 256, busy_seconds = 15;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return usage();
    int value = std::atoi(argv[++i]);
    if (flag == "--rounds") {
      rounds = std::clamp(value, 1, 20);
    } else if (flag == "--requests") {
      requests = std::clamp(value, 10, 10000);
    } else if (flag == "--cap") {
      cap = std::clamp(value, 1, 2000);
    } else if (flag == "--busy-seconds") {
      busy_seconds = std::clamp(value, 0, 600);
    } else if (flag == "--soak") {
      soak = std::clamp(value, 10, 3600);
    } else if (flag == "--arena-max") {
      arena_max = std::max(value, 0);
    } else {
      return usage();
    }
  }
  const long descriptor_limit = raise_descriptor_limit();

  std::string folder = (std::filesystem::temp_directory_path() / "tessel-flood-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return 1;
  std::optional<BridgeChild> started = spawn_bridge(folder + "/bridge", arena_max, 0);
  int status = 1;
  if (!started) {
    std::fprintf(stderr, "the bridge did not start\n");
  } else if (soak == 0) {
    pid_t bridge = started->pid;
    uint16_t port = started->port;
    std::printf(
        "bridge pid %d, port %u, %d round(s) of %d requests, descriptor limit %ld, %u CPUs%s\n",
        bridge, port, rounds, requests, descriptor_limit, std::thread::hardware_concurrency(),
        arena_max > 0 ? (", M_ARENA_MAX " + std::to_string(arena_max)).c_str() : "");
    std::printf("%-8s %9s %9s %9s %7s %10s %10s\n", "hostile", "p50 ms", "p99 ms", "max ms",
                "failed", "reopened", "VmHWM KiB");
    for (int hostile : {0, 64, 1000}) {
      std::vector<double> p50, p99, max;
      int failed = 0;
      long reopened = 0;
      for (int round = 0; round < rounds; ++round) {
        Flood flood(port, hostile);
        flood.start();
        settle(flood, hostile);
        Sample sample = measure(port, requests);
        flood.stop();
        p50.push_back(sample.p50);
        p99.push_back(sample.p99);
        max.push_back(sample.max);
        failed += sample.failed;
        reopened += flood.reopened();
        std::this_thread::sleep_for(500ms);
      }
      std::printf("%-8d %9.3f %9.3f %9.3f %7d %10ld %10ld\n", hostile, median(p50), median(p99),
                  median(max), failed, reopened, status_value(bridge, "VmHWM"));
      std::fflush(stdout);
    }
    if (busy_seconds > 0) measure_busy_default_bound(*started, busy_seconds, descriptor_limit);
    end_bridge(*started);
    started.reset();
    if (auto bounded = spawn_bridge(folder + "/bounded", arena_max, static_cast<size_t>(cap))) {
      measure_filled_bound(*bounded, static_cast<size_t>(cap), std::min(requests, 100));
      end_bridge(*bounded);
      status = 0;
    } else {
      std::fprintf(stderr, "the bounded bridge did not start\n");
    }
  } else {
    pid_t bridge = started->pid;
    std::printf("bridge pid %d, port %u, 1000 hostile connections for %d s%s\n", bridge,
                started->port, soak,
                arena_max > 0 ? (", M_ARENA_MAX " + std::to_string(arena_max)).c_str() : "");
    std::printf("%6s %9s %9s %7s %10s %10s %10s %8s\n", "time s", "p50 ms", "p99 ms", "failed",
                "reopened", "VmRSS KiB", "VmHWM KiB", "threads");
    Flood flood(started->port, 1000);
    flood.start();
    Clock::time_point begin = Clock::now();
    Clock::time_point end = begin + std::chrono::seconds(soak);
    while (Clock::now() < end) {
      Clock::time_point next = Clock::now() + 10s;
      Sample sample = measure(started->port, 100);
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin);
      std::printf("%6ld %9.3f %9.3f %7d %10ld %10ld %10ld %8ld\n",
                  static_cast<long>(elapsed.count()), sample.p50, sample.p99, sample.failed,
                  flood.reopened(), status_value(bridge, "VmRSS"), status_value(bridge, "VmHWM"),
                  status_value(bridge, "Threads"));
      std::fflush(stdout);
      std::this_thread::sleep_until(std::min(next, end));
    }
    flood.stop();
    status = 0;
  }
  if (started) end_bridge(*started);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
