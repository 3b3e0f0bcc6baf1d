// IDNA through the system's IdnToAscii. It has one mapping, so both modes
// ask it the same question. Two steps of the UTS #46 mapping are done here
// because it leaves them out: ASCII capitals are lower-cased, and a label or
// domain too long for DNS is reported as such rather than as a refusal.
#include <windows.h>

#include <string_view>

#include "desktop/idna.h"
#include "desktop/windows/wide_text.h"

namespace tessel {
namespace {

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxDomain = 253;

bool too_long(std::wstring_view domain) {
  if (domain.size() > kMaxDomain) return true;
  size_t start = 0;
  for (;;) {
    size_t dot = domain.find(L'.', start);
    size_t end = dot == domain.npos ? domain.size() : dot;
    if (end - start > kMaxLabel) return true;
    if (dot == domain.npos) return false;
    start = dot + 1;
  }
}

}  // namespace

IdnaOutcome idna_to_ascii(const std::string& domain, IdnaMode /*mode*/, std::string* out) {
  std::wstring wide = utf8_to_wide(domain);
  if (wide.empty()) return IdnaOutcome::kFailed;
  for (wchar_t& c : wide) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  if (too_long(wide)) return IdnaOutcome::kTooLong;
  int length = IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), nullptr, 0);
  if (length <= 0) {
    return GetLastError() == ERROR_INVALID_NAME ? IdnaOutcome::kDisallowed : IdnaOutcome::kFailed;
  }
  std::wstring ascii(static_cast<size_t>(length), L'\0');
  length = IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), ascii.data(), length);
  if (length <= 0) return IdnaOutcome::kFailed;
  ascii.resize(static_cast<size_t>(length));
  *out = wide_to_utf8(ascii);
  return IdnaOutcome::kOk;
}

}  // namespace tessel
