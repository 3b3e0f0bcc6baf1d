// The HTTP client on Windows, through WinHTTP: by default connect within
// 10 s and a whole exchange within 120 s (the engine's), redirects handed back
// as replies, http and https only. One session per request, so it is usable
// from several threads at once.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "desktop/windows/wide_text.h"
#include "engine/http_client.h"

namespace tessel {
namespace {

constexpr DWORD kReadBuffer = 256 * 1024;

class Handle {
 public:
  explicit Handle(HINTERNET handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

// WinHTTP's own message for its error codes, which live in its module.
Error winhttp_error() {
  DWORD code = GetLastError();
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  GetModuleHandleW(L"winhttp.dll"), code, 0,
                                  reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer != nullptr ? buffer : L"", length);
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
    if (!text.empty()) return Error{wide_to_utf8(text)};
    return Error{"WinHTTP error " + std::to_string(code)};
  }
  return Error{system_error_text(code)};
}

// A line break would end the header early and start another one of the
// caller's choosing; a NUL would cut it short.
bool is_header_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The time left of the whole exchange, as a WinHTTP time-out (at least 1 ms).
// WinHTTP bounds each step (name resolution, connection, sending, each
// receive), so every step is given what is left of the whole.
class Deadline {
 public:
  explicit Deadline(const HttpTimeouts& timeouts)
      : connect_ms_(static_cast<int>(timeouts.connect_ms)),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts.total_ms)) {}
  int remaining_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    return left.count() < 1 ? 1 : static_cast<int>(left.count());
  }
  bool passed() const { return std::chrono::steady_clock::now() >= end_; }
  // Bounds the next step (sending or receiving) by what is left.
  bool apply(HINTERNET request) const {
    int left = remaining_ms();
    int connect = std::min(connect_ms_, left);
    return WinHttpSetTimeouts(request, connect, connect, left, left) != FALSE;
  }

 private:
  int connect_ms_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create(HttpTimeouts timeouts) {
  return std::unique_ptr<HttpClient>(new HttpClient(timeouts));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!is_header_safe(name) || !is_header_safe(value)) {
      return Error{"header refused: line break or NUL"};
    }
  }
  Deadline deadline(timeouts_);
  std::wstring url = utf8_to_wide(request.url);
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return winhttp_error();
  }
  // Web addresses only.
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return Error{"Unsupported protocol"};
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return winhttp_error();
  Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return winhttp_error();
  std::wstring method = utf8_to_wide(request.method);
  Handle handle(
      WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!handle) return winhttp_error();

  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(handle.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
    return winhttp_error();
  }
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    headers += utf8_to_wide(name) + L": " + utf8_to_wide(value) + L"\r\n";
  }
  if (!deadline.apply(handle.get())) return winhttp_error();
  if (!WinHttpSendRequest(
          handle.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
          static_cast<DWORD>(headers.size()), const_cast<char*>(request.body.data()),
          static_cast<DWORD>(request.body.size()), static_cast<DWORD>(request.body.size()), 0)) {
    return winhttp_error();
  }
  if (!deadline.apply(handle.get())) return winhttp_error();
  if (!WinHttpReceiveResponse(handle.get(), nullptr)) return winhttp_error();

  HttpResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return winhttp_error();
  }
  response.status = static_cast<long>(status);
  std::string buffer(kReadBuffer, '\0');
  for (;;) {
    if (deadline.passed()) return Error{"Timeout was reached"};
    if (!deadline.apply(handle.get())) return winhttp_error();
    DWORD read = 0;
    if (!WinHttpReadData(handle.get(), buffer.data(), kReadBuffer, &read)) return winhttp_error();
    if (read == 0) break;
    response.body.append(buffer.data(), read);
  }
  return response;
}

}  // namespace tessel
