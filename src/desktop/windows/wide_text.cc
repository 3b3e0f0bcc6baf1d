/*
 * Converts between UTF-16 and UTF-8 by hand, one code point at a time, and words system error
 * codes through FormatMessageW. utf8_to_wide first passes its input through to_valid_utf8, so its
 * decoder only ever meets well-formed sequences.
 */
#include "desktop/windows/wide_text.h"

#include "desktop/utf8.h"

namespace tessel {

std::string wide_to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = static_cast<char16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      char32_t next = static_cast<char16_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // A lone surrogate, or a high surrogate that ends the text, becomes U+FFFD.
    append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
  }
  return out;
}

std::wstring utf8_to_wide(std::string_view text) {
  std::string valid = to_valid_utf8(text);
  std::wstring out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    auto byte = static_cast<unsigned char>(valid[i]);
    size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t cp = length == 1   ? byte
                  : length == 2 ? byte & 0x1F
                  : length == 3 ? byte & 0x0F
                                : byte & 0x07;
    for (size_t k = 1; k < length; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += length;
    if (cp >= 0x10000) {
      // Example: U+1F600 less 0x10000 is 0xF600, which gives D83D and then DE00.
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return out;
}

std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", length);
  // The buffer that FORMAT_MESSAGE_ALLOCATE_BUFFER made is freed with LocalFree once it has been
  // copied.
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in a line break, which is dropped here along with any trailing spaces.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "system error " + std::to_string(code);
  return wide_to_utf8(text);
}

Error last_system_error() {
  return Error{system_error_text(GetLastError())};
}

}  // namespace tessel
