#include "desktop/utf8.h"

namespace tessel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes a sequence led by `b` has after its lead byte (-1 for a byte
// that cannot lead one), and the range its second byte must fall in.
int trail_bytes(unsigned char b, unsigned char& lower, unsigned char& upper) {
  lower = 0x80;
  upper = 0xBF;
  if (b < 0x80) return 0;
  if (b >= 0xC2 && b <= 0xDF) return 1;
  if (b >= 0xE0 && b <= 0xEF) {
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
    return 2;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
    return 3;
  }
  return -1;
}

// Bytes of the sequence at `s[i]` that are well formed so far (at least 1),
// and whether the whole sequence is.
size_t scan_sequence(std::string_view s, size_t i, bool& complete) {
  unsigned char lower, upper;
  int trail = trail_bytes(static_cast<unsigned char>(s[i]), lower, upper);
  complete = trail >= 0;
  if (trail <= 0) return 1;
  size_t j = i + 1;
  for (int seen = 0; seen < trail; ++seen, ++j) {
    if (j >= s.size()) {
      complete = false;
      break;
    }
    auto next = static_cast<unsigned char>(s[j]);
    if (next < lower || next > upper) {
      complete = false;
      break;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return j - i;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t utf8_sequence_length(std::string_view s, size_t i) {
  bool complete;
  size_t n = scan_sequence(s, i, complete);
  return complete ? n : 0;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    bool complete;
    size_t n = scan_sequence(bytes, i, complete);
    if (complete) {
      out.append(bytes.substr(i, n));
    } else {
      out += kReplacement;
    }
    i += n;
  }
  return out;
}

}  // namespace tessel
