// Upload throughput of the test protocol against `curl -T`.
//
// One medium (1 GiB by default; the first argument gives another size in MiB)
// is written into a transfer's cache folder under /work, then uploaded in
// parts of 16 MiB through upload_transfer to a sink in this process that
// plays the service (it signs every part) and accepts the PUTs, discarding
// the bytes. The same file is then sent with one `curl -T FILE URL` to the
// same sink. Rounds alternate; medians and bests are compared. The agent's
// peak memory is VmHWM of this process, reset once the file has been written.
// Last, the per-part costs besides the PUTs are timed on their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/uuid.h"
#include "engine/cache_file.h"
#include "engine/commands.h"
#include "engine/engine.h"
#include "engine/service.h"
#include "engine/upload_test_protocol.h"

namespace {

namespace fs = std::filesystem;
using tessel::Status;

// 1 << 20 is 1,048,576 bytes; with the default of 1024 MiB and parts of 16 MiB, the upload has 64
// parts.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kPartSize = 16 * kMiB;
constexpr int kRounds = 5;

// A minimal HTTP/1.1 server: one request per connection, served in turn on
// its one thread (the agent's requests come one after the other, like
// curl's single one). POSTs are the service's actions, PUTs are accepted and
// their bytes counted and dropped.
class Sink {
 public:
  // Binding loopback with port 0 lets the kernel pick a free port, which getsockname reads back;
  // any failure ends the process, and the accept thread starts only after port_ is set.
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // Shutting the listening socket makes a blocked accept4 fail, so the loop sees stopping_ and
  // ends; the thread is joined before the descriptor is closed so it never uses a closed one.
  ~Sink() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // put_bytes_ is atomic because the accept thread adds to it while main reads and resets it.
  uint64_t put_bytes() const { return put_bytes_; }
  void reset() { put_bytes_ = 0; }

 private:
  // Failed accepts are retried; each connection is served to the end before the next accept, so
  // requests never overlap.
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
    }
  }

  // Loops over partial sends; MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE,
  // and an error or zero return gives false.
  static bool send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the blank line that ends the headers; body bytes that arrived in the same reads
  // are kept as the start of the body.
  void serve(int fd) {
    std::vector<char> buffer(256 * 1024);
    std::string head;
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return finish(fd);
      head.append(buffer.data(), static_cast<size_t>(n));
    }
    // end + 4 skips the blank line; the head keeps its last CRLF, so every header line, the last
    // one included, is preceded by one.
    std::string body = head.substr(end + 4);
    head.resize(end + 2);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    uint64_t length = 0;
    // Searching the lowercased head for a CRLF followed by the name matches the header at a line
    // start in any case; 17 is the length of that search string and strtoull skips the space after
    // it. Without the header, length stays 0 and no body is read.
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
    // A client that sent Expect: 100-continue waits for this interim reply before it sends the
    // body.
    if (lower.find("\r\nexpect: 100-continue") != std::string::npos &&
        !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return finish(fd);
    }
    // PUT bodies are only counted, never kept, so memory stays at the 256 KiB buffer whatever the
    // part size; each recv asks for no more than the bytes still due.
    const bool put = head.starts_with("PUT ");
    uint64_t have = body.size();
    if (put) body.clear();
    while (have < length) {
      ssize_t n = ::recv(fd, buffer.data(), std::min<uint64_t>(buffer.size(), length - have), 0);
      if (n <= 0) return finish(fd);
      if (!put) body.append(buffer.data(), static_cast<size_t>(n));
      have += static_cast<size_t>(n);
    }
    std::string reply = "{}";
    if (put) {
      put_bytes_ += length;
    } else {
      // Parsed without exceptions; a body that is not valid JSON is not an object, so action is
      // empty and the reply stays "{}".
      nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
      std::string action = request.is_object() ? request.value("action", "") : "";
      if (action == "initiate") {
        // The service replies: initiate gives the part size, sign_part a PUT URL on this sink
        // carrying the part number, finalize a completed status; any other action gets "{}".
        reply = nlohmann::json{{"partSize", kPartSize}}.dump();
      } else if (action == "sign_part") {
        reply = nlohmann::json{{"uploadUrl", base_url() + "/put/" +
                                                 std::to_string(request.value("partNumber", 0))}}
                    .dump();
      } else if (action == "finalize") {
        reply = R"({"status":"completed"})";
      }
    }
    // Connection: close and the Content-Length tell the client where the reply ends; finish then
    // shuts the write side and closes.
    send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(reply.size()) + "\r\n\r\n" + reply);
    finish(fd);
  }

  static void finish(int fd) {
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> put_bytes_{0};
  std::thread acceptor_;
};

// A status line of /proc/self/status, in kB.
long proc_status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind(key, 0) == 0 tests for the prefix; skipping the key and one more character leaves the
    // number, so "VmHWM:    12345 kB" gives 12345. A key that is not found gives -1.
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  }
  return -1;
}

void reset_peak_memory() {
  // On Linux, writing 5 to clear_refs resets the peak resident size (VmHWM) to the current size.
  std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy so the caller's order is kept; with kRounds = 5 it returns index 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run(uint64_t size, const fs::path& root) {
  // The sink is declared before the engine, so it outlives the engine on every return from run.
  Sink sink;
  // The third field is the sink's URL, so the service calls during the upload go to this process.
  tessel::Config config{std::string(tessel::kTestEnvironment), "http://127.0.0.1", sink.base_url(),
                        true};
  auto engine = tessel::make_engine(root / "state", config, std::string(32, 'k'));
  if (!engine) return std::fprintf(stderr, "engine: %s\n", engine.error().c_str()), 1;

  tessel::Media media;
  media.id = tessel::new_uuid_v4();
  media.name = "bench.mp4";
  media.size = size;
  // The source path is never read: copied marks the medium as already cached, and its file is
  // written at folder / media.id below.
  media.source = "/bench/bench.mp4";
  media.copied = true;
  auto created =
      tessel::create_transfer(**engine, tessel::new_uuid_v4(), {media}, std::nullopt, false);
  if (!created) return std::fprintf(stderr, "transfer: %s\n", created.error().c_str()), 1;
  const std::string transfer_id = (*created)["transferId"];
  auto transfer = tessel::load_transfer(**engine, transfer_id);
  if (!transfer) return std::fprintf(stderr, "load: %s\n", transfer.error().c_str()), 1;

  const fs::path folder = (*engine)->cache_root() / transfer_id;
  const fs::path file = folder / media.id;
  fs::create_directories(folder);
  {
    std::string chunk(kPartSize, '\0');
    // Fills the chunk with varying bytes rather than zeros; the file is written in 16 MiB steps,
    // the last one clipped, so 20 MiB is written as 16 then 4.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + (i >> 12));
    std::ofstream out(file, std::ios::binary);
    for (uint64_t written = 0; written < size; written += chunk.size()) {
      out.write(chunk.data(),
                static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), size - written)));
    }
    if (!out) return std::fprintf(stderr, "cannot write %s\n", file.c_str()), 1;
  }
  // Resetting after the file is written keeps the chunk and the writing out of the peak; base_kb
  // records the level the upload starts from.
  reset_peak_memory();
  const long base_kb = proc_status_kb("VmHWM:");

  const std::string curl =
      "curl -sS --fail -o /dev/null -T '" + file.string() + "' '" + sink.base_url() + "/put/curl'";
  std::vector<double> agent_mibs, curl_mibs;
  long agent_peak_kb = 0;
  const double mib = static_cast<double>(size) / kMiB;
  for (int round = 0; round < kRounds; ++round) {
    sink.reset();
    auto start = std::chrono::steady_clock::now();
    Status status = tessel::upload_transfer(**engine, transfer_id, *transfer, folder);
    double agent_s = seconds_since(start);
    // The largest peak over all rounds is kept; curl runs in its own process, so it never adds to
    // this VmHWM.
    agent_peak_kb = std::max(agent_peak_kb, proc_status_kb("VmHWM:"));
    // The sink must have received exactly size bytes of PUTs, so every part arrived once.
    if (!status || sink.put_bytes() != size) {
      std::fprintf(stderr, "agent upload failed: %s (%llu bytes)\n",
                   status ? "short" : status.error().c_str(),
                   static_cast<unsigned long long>(sink.put_bytes()));
      return 1;
    }

    sink.reset();
    start = std::chrono::steady_clock::now();
    // Runs through the shell; the path and URL are quoted, and --fail turns an HTTP error status
    // into a nonzero rc.
    int rc = std::system(curl.c_str());
    double curl_s = seconds_since(start);
    if (rc != 0 || sink.put_bytes() != size) {
      std::fprintf(stderr, "curl upload failed (%d)\n", rc);
      return 1;
    }
    // Throughput in MiB/s: 1024 MiB in 2 s gives 512.
    agent_mibs.push_back(mib / agent_s);
    curl_mibs.push_back(mib / curl_s);
    std::printf("round %d: agent %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s)\n", round + 1,
                agent_s, mib / agent_s, curl_s, mib / curl_s);
  }
  const double agent = median(agent_mibs), reference = median(curl_mibs);
  const double agent_best = *std::max_element(agent_mibs.begin(), agent_mibs.end());
  const double curl_best = *std::max_element(curl_mibs.begin(), curl_mibs.end());
  std::printf("medium %.0f MiB in parts of %llu MiB, %d rounds\n", mib,
              static_cast<unsigned long long>(kPartSize / kMiB), kRounds);
  std::printf("agent upload_transfer: median %.0f MiB/s, best %.0f MiB/s\n", agent, agent_best);
  std::printf("curl -T:               median %.0f MiB/s, best %.0f MiB/s\n", reference, curl_best);
  std::printf("ratio agent/curl:      median %.2f, best %.2f (aim >= 0.80)\n", agent / reference,
              agent_best / curl_best);
  std::printf("peak memory (VmHWM):   %.1f MiB (aim < 64 MiB; %.1f MiB before the upload)\n",
              agent_peak_kb / 1024.0, base_kb / 1024.0);

  // Where the agent's time goes besides the PUTs, part by part.
  const uint64_t parts = size / kPartSize;
  // parts is rounded down, so a last partial part is left out: 1024 MiB gives 64. Each result is
  // ignored, since only the time counts.
  auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < parts; ++i) {
    (void)tessel::set_transfer_status(**engine, transfer_id, tessel::status::kUploading, i);
  }
  const double writes_ms = seconds_since(start) * 1000;
  auto cache_file = tessel::CacheFile::open(file);
  start = std::chrono::steady_clock::now();
  // If the cache file fails to open, the loop does nothing and reads_ms stays near zero.
  for (uint64_t i = 0; i < parts && cache_file; ++i)
    (void)cache_file->read_at(i * kPartSize, kPartSize);
  const double reads_ms = seconds_since(start) * 1000;
  start = std::chrono::steady_clock::now();
  // Part numbers start at 1, as in the sink's sign_part URLs.
  for (uint64_t i = 0; i < parts; ++i) {
    (void)tessel::call_service(**engine, {{"action", "sign_part"}, {"partNumber", i + 1}});
  }
  const double signs_ms = seconds_since(start) * 1000;
  std::printf(
      "per-part costs over %llu parts: progress writes %.0f ms, part reads %.0f ms, "
      "sign_part calls %.0f ms\n",
      static_cast<unsigned long long>(parts), writes_ms, reads_ms, signs_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The argument is a size in MiB, 1024 by default, turned into bytes.
  const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kMiB;
  const fs::path root = fs::path("/work") / ("upload-bench-" + tessel::new_uuid_v4());
  // The folder is removed whatever run returns; run's engine and sink are already destroyed by
  // then.
  int rc = run(size, root);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return rc;
}
