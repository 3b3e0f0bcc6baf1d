// A one-route HTTPS service for the enrolment tests, on 127.0.0.1:443 of the
// test's private network (tests/testnet/run.sh), with the server certificate
// that only the test's processes trust. It keeps every request's raw bytes
// and answers each with the reply the test set, or not at all.
#ifndef TESSEL_TESTS_MAIN_SHELL_TLS_SERVICE_H_
#define TESSEL_TESTS_MAIN_SHELL_TLS_SERVICE_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessel::testing {

class TlsService {
 public:
  // Listens on 127.0.0.1:`port` with TESSEL_TESTNET_CERT and TESSEL_TESTNET_KEY.
  explicit TlsService(uint16_t port = 443) {
    const char* cert = std::getenv("TESSEL_TESTNET_CERT");
    const char* key = std::getenv("TESSEL_TESTNET_KEY");
    if (cert == nullptr || key == nullptr) {
      throw std::runtime_error("run under tests/testnet/run.sh");
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key, SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the test certificate");
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1:443");
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~TlsService() {
    stopping_ = true;
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }

  // The raw reply to send (status line, headers, body); none: never answer.
  void set_reply(std::optional<std::string> reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // A reply with this status line and body, as JSON.
  void reply_with(const std::string& status, const std::string& body,
                  const std::string& extra_headers = "") {
    set_reply("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" + extra_headers +
              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
              body);
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      close(fd);
    }
  }

  // Reads one request (headers, then the body its Content-Length gives).
  void handle(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      for (;;) {
        size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t length = 0;
          size_t at = request.find("Content-Length: ");
          if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 16));
          if (request.size() >= end + 4 + length) break;
        }
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::optional<std::string> reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        reply = reply_;
      }
      if (reply) {
        SSL_write(ssl, reply->data(), static_cast<int>(reply->size()));
      } else {
        // Never answers: holds the connection until the client gives up.
        pollfd p{fd, POLLIN, 0};
        while (!stopping_ && poll(&p, 1, 50) == 0) {
        }
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> reply_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tessel::testing

#endif  // TESSEL_TESTS_MAIN_SHELL_TLS_SERVICE_H_
