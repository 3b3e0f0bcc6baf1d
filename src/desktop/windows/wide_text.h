// Conversions between the system's UTF-16 texts and this program's UTF-8,
// and the system's wording of its error codes.
#ifndef TESSEL_DESKTOP_WINDOWS_WIDE_TEXT_H_
#define TESSEL_DESKTOP_WINDOWS_WIDE_TEXT_H_

#include <windows.h>

#include <string>
#include <string_view>

#include "desktop/result.h"

namespace tessel {

// UTF-16 as UTF-8; each unpaired surrogate becomes U+FFFD.
std::string wide_to_utf8(std::wstring_view text);

// UTF-8 as UTF-16; each ill-formed sequence becomes U+FFFD.
std::wstring utf8_to_wide(std::string_view text);

// The system's message for `code` (FormatMessageW), without its final line
// break; "system error N" when the system has none.
std::string system_error_text(DWORD code);

// The system's message for GetLastError() as an Error.
Error last_system_error();

}  // namespace tessel

#endif  // TESSEL_DESKTOP_WINDOWS_WIDE_TEXT_H_
