/*
 * Makes random version-4 UUIDs and converts between 16 UUID bytes and their text. new_uuid_v4
 * fills bytes from fill_random_bytes, stamps the version and variant bits, then formats them with
 * format_uuid. parse_uuid picks the body by input length alone, checks hyphens at fixed positions,
 * and packs each pair of hex digits into one byte, high nibble first.
 */
#include "desktop/uuid.h"

#include "desktop/random.h"

namespace tessel {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string new_uuid_v4() {
  UuidBytes bytes;
  fill_random_bytes(bytes.data(), bytes.size());
  // Byte 6's high nibble becomes 4 (the version) and byte 8's top two bits become 10 (the
  // variant); e.g. 0xFF turns into 0x4F and 0xBF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return format_uuid(bytes);
}

std::string format_uuid(const UuidBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

Result<UuidBytes> parse_uuid(std::string_view text) {
  std::string_view body = text;
  bool hyphenated = true;
  if (text.size() == 32) {
    hyphenated = false;
  } else if (text.size() == 36) {
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
  } else if (text.size() == 45 && starts_with_ignoring_case(text, "urn:uuid:")) {
    body = text.substr(9);
  } else {
    return Error{
        "invalid UUID: expected 32 hex digits, or the 8-4-4-4-12 form (in braces or after "
        "urn:uuid:), found " +
        std::to_string(text.size()) + " characters"};
  }
  UuidBytes bytes{};
  size_t digit = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (body[i] != '-') {
        // Positions in errors are 1-based within the body, so after braces or the urn prefix they
        // do not count those characters.
        return Error{"invalid UUID: expected `-` at position " + std::to_string(i + 1)};
      }
      continue;
    }
    int value = hex_digit(body[i]);
    if (value < 0) {
      return Error{"invalid UUID: invalid character at position " + std::to_string(i + 1)};
    }
    // The byte starts at zero, so the first digit lands in the low nibble and the second shifts it
    // up; e.g. "a" then "3" gives 0xA3.
    bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] << 4 | value);
    ++digit;
  }
  return bytes;
}

}  // namespace tessel
