#include "engine/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <string_view>

namespace tessel {
namespace {

// libcurl's global set-up, done once for the process, whichever thread comes first.
CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A line break would end the header early and start another one of the
// sender's choosing; a NUL would cut it short.
bool is_safe_header_text(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct EasyHandle {
  CURL* handle = curl_easy_init();
  ~EasyHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

Error curl_error(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') text += std::string(": ") + detail;
  return Error{text};
}

constexpr size_t kDefaultUploadBuffer = 64 * 1024;
constexpr long kLargeUploadBuffer = 2 * 1024 * 1024;

}  // namespace

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create(HttpTimeouts timeouts) {
  if (CURLcode code = global_init(); code != CURLE_OK) return curl_error(code, nullptr);
  return std::unique_ptr<HttpClient>(new HttpClient(timeouts));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!is_safe_header_text(name) || !is_safe_header_text(value)) {
      return Error{"header refused: line break or NUL"};
    }
  }
  EasyHandle easy;
  CURL* h = easy.handle;
  if (h == nullptr) return Error{"curl_easy_init failed"};
  char detail[CURL_ERROR_SIZE] = {0};
  HttpResponse response;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeouts_.connect_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeouts_.total_ms);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Web addresses only: no file, FTP or other scheme reaches libcurl's other protocols.
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);

  const bool sends_body =
      !(request.method == "GET" || request.method == "HEAD") || !request.body.empty();
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!sends_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // Large bodies (upload parts of up to 16 MiB) go out in bigger writes than
    // libcurl's 64 KiB default, which otherwise bounds the upload speed.
    if (request.body.size() > kDefaultUploadBuffer) {
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer);
    }
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  HeaderList headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (equals_ignoring_case(name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!headers.add(line)) return Error{"out of memory"};
  }
  // Only the headers the caller gave: no default content type for a body,
  // and no "Expect: 100-continue" round trip.
  if (sends_body && !has_content_type && !headers.add("Content-Type:")) {
    return Error{"out of memory"};
  }
  if (!headers.add("Expect:")) return Error{"out of memory"};
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) return curl_error(code, detail);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace tessel
