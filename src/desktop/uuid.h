// Identifiers: random version-4 UUIDs in lower-case hyphenated text, and the
// parser that checks command ids in any of the usual text forms.
#ifndef TESSEL_DESKTOP_UUID_H_
#define TESSEL_DESKTOP_UUID_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/result.h"

namespace tessel {

using UuidBytes = std::array<uint8_t, 16>;

// A new random UUID (version 4, variant 1) as 36 lower-case characters.
std::string new_uuid_v4();

// Parses 32 hex digits; the 8-4-4-4-12 form; that form in braces; or that
// form after "urn:uuid:" (either case). Hex digits of either case.
Result<UuidBytes> parse_uuid(std::string_view text);

// The 8-4-4-4-12 lower-case text of `bytes`.
std::string format_uuid(const UuidBytes& bytes);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_UUID_H_
