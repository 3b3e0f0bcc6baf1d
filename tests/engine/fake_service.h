// A local stand-in for the web service and the object store: an HTTP/1.1
// server on 127.0.0.1 (a free port) inside the test process. It records every
// request and answers through a handler that each test sets; PUTs to targets
// under "/put/" go to sinks that keep their bodies and answer 200 unless told
// otherwise.
#ifndef TESSEL_TESTS_ENGINE_FAKE_SERVICE_H_
#define TESSEL_TESTS_ENGINE_FAKE_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessel::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  // Header lines in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
  // The "action" member of a JSON body, or "".
  std::string action() const;
};

struct FakeReply {
  // 0 closes the connection without any reply.
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static FakeReply json(const nlohmann::json& value, int status = 200);
  static FakeReply text(std::string body, int status = 200);
  static FakeReply hang_up();
};

class FakeService {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // Starts listening; the server runs until the object goes.
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", the apiUrl of an engine under test.
  std::string base_url() const;
  // base_url() + "/put/" + name: a PUT sink's address.
  std::string put_url(const std::string& name) const;

  // Answers every request that is not a PUT to a sink. The default answers
  // 404 with an empty body. Handlers run on the connection's thread and may
  // block; several may run at once.
  void handle(Handler handler);
  // Answers PUTs to sinks instead of the default 200 (the body is kept
  // whatever the handler answers).
  void handle_puts(Handler handler);

  // Every request received so far, in the order they were read whole.
  std::vector<FakeRequest> requests() const;
  // The requests whose method is `method` (POST bodies, PUTs ...).
  std::vector<FakeRequest> requests(std::string_view method) const;
  // The "action" members of the POSTs, in order.
  std::vector<std::string> actions() const;
  // The bodies of the PUTs to sinks with their targets, in order.
  std::vector<std::pair<std::string, std::string>> puts() const;
  void clear();

 private:
  void accept_loop();
  void serve(int fd);
  FakeReply answer(const FakeRequest& request);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  Handler handler_;
  Handler put_handler_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> connections_;
};

}  // namespace tessel::testing

#endif  // TESSEL_TESTS_ENGINE_FAKE_SERVICE_H_
