// The engine's HTTP client (libcurl): connect within 10 s, a whole exchange
// within 120 s, redirects handed back as replies. One easy handle per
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

class HttpClient {
 public:
  static Result<std::unique_ptr<HttpClient>> create();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole reply. A failure to connect, send
  // or receive is an error text of the client's own wording: callers map it
  // to their own texts and never show it.
  Result<HttpResponse> send(const HttpRequest& request);

 private:
  HttpClient() = default;
};

}  // namespace tessel

#endif  // TESSEL_ENGINE_HTTP_CLIENT_H_
