// UTF-8: encoding a code point, checking a sequence, and making any bytes
// valid text the way a browser's decoder does.
#ifndef TESSEL_DESKTOP_UTF8_H_
#define TESSEL_DESKTOP_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

// Appends the UTF-8 encoding of `cp` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

// Length of the well-formed sequence that starts at `s[i]`, or 0 when the
// bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF are not).
size_t utf8_sequence_length(std::string_view s, size_t i);

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes one
// U+FFFD, so the count of replacements is the one browsers produce.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_UTF8_H_
