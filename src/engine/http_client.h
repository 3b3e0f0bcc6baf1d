// The HTTP client (libcurl): by default connect within 10 s and a whole
// exchange within 120 s (the engine's); redirects handed back as replies. One easy handle per
// request, so it is usable from several threads at once.
#ifndef TESSEL_ENGINE_HTTP_CLIENT_H_
#define TESSEL_ENGINE_HTTP_CLIENT_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/result.h"

namespace tessel {

struct HttpRequest {
  std::string method;  // "POST", "PUT", ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpTimeouts {
  long connect_ms = 10'000;
  long total_ms = 120'000;  // the whole exchange: connection, request and reply
};

class HttpClient {
 public:
  static Result<std::unique_ptr<HttpClient>> create(HttpTimeouts timeouts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole reply. A failure to connect, send
  // or receive is an error text of the client's own wording: callers map it
  // to their own texts and never show it. A header whose name or value holds
  // a line break or a NUL is refused before anything is sent.
  Result<HttpResponse> send(const HttpRequest& request);

 private:
  explicit HttpClient(HttpTimeouts timeouts) : timeouts_(timeouts) {}
  HttpTimeouts timeouts_;
};

}  // namespace tessel

#endif  // TESSEL_ENGINE_HTTP_CLIENT_H_
