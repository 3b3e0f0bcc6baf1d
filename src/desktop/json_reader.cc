/*
 * Parses and writes JSON by hand with exact error texts. JsonCursor holds the text and a byte
 * position; each reader skips whitespace, inspects the next byte and advances past what it
 * consumed, so callers chain reads on one cursor. Typed reads report type errors by describing the
 * value they found. read_value builds an nlohmann::json tree under a depth limit, and read_record
 * matches an object's keys or an array's positions to FieldReaders. Errors carry the cursor's line
 * and column. append_json_string, compact_json and u128_to_string go the other way, from values to
 * text.
 */
#include "desktop/json_reader.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/utf8.h"

namespace tessel {
namespace {

// A value inside more than this many nested arrays or objects is refused, which bounds the
// recursion of read_value_at_depth.
constexpr int kMaxDepth = 128;

// Exactly JSON's four whitespace bytes; other bytes such as form feed are not skipped.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when none of the 8 bytes at `p` is a quotation mark, a backslash, a
// control character (below 0x20) or a byte of a non-ASCII character.
bool plain_word(const char* p) {
  // Tests eight bytes at once. XOR with a repeated byte turns each matching byte into zero, and (x
  // - kOnes) & ~x flags a zero byte in its top bit. (w - 0x20 per byte) & ~w flags bytes below
  // 0x20, and OR-ing w itself adds bytes whose own top bit is set. Any top bit left sends the word
  // to the byte-by-byte path.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t w;
  // memcpy rather than a pointer cast keeps the unaligned load well defined; a borrow can only
  // start at a flagged byte, so byte order does not change the answer.
  std::memcpy(&w, p, sizeof w);
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t backslash = w ^ (kOnes * '\\');
  uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                     ((w - kOnes * 0x20) & ~w) | w;
  return (special & kHighs) == 0;
}

// Quotes a decoded string for an error message; when it is not valid UTF-8 the partly written text
// is dropped and the fixed text "?" in quotes is returned.
std::string json_quoted(std::string_view s) {
  std::string out;
  if (!append_json_string(out, s)) return "\"?\"";
  return out;
}

}  // namespace

// The readers call this first, so whitespace is allowed between any two tokens.
void JsonCursor::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// The next significant byte without consuming it; '\0' once the text is exhausted, which callers
// treat as end of input.
char JsonCursor::peek() {
  skip_ws();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonCursor::at_end() {
  skip_ws();
  return pos_ >= text_.size();
}

Error JsonCursor::error(std::string_view message) const {
  size_t line = 1, column = 0;
  for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error{std::string(message) + " at line " + std::to_string(line) + " column " +
               std::to_string(column)};
}

// A short description of the value that starts at the cursor, for type errors.
std::string JsonCursor::describe_next() {
  // Only looks ahead: the string and number cases parse the value and then restore pos_, so the
  // caller's error still points at the value's start.
  char c = peek();
  switch (c) {
    case '\0':
      return "end of input";
    case 'n':
      return "null";
    case 't':
      return "boolean `true`";
    case 'f':
      return "boolean `false`";
    case '{':
      return "map";
    case '[':
      return "sequence";
    case '"': {
      size_t saved = pos_;
      Result<std::string> s = read_string_raw();
      pos_ = saved;
      // A string that fails to parse is still named, only without its text.
      return s ? "string " + json_quoted(*s) : "string";
    }
    default: {
      size_t saved = pos_;
      Result<std::string> n = read_number_text();
      pos_ = saved;
      // Neither a keyword nor a number: only the single offending byte is shown.
      if (!n) return "character `" + std::string(1, c) + "`";
      // Judged by the text alone: "1.0" and "1e3" both count as floating point.
      bool integer = n->find_first_of(".eE") == std::string::npos;
      return (integer ? "integer `" : "floating point `") + *n + "`";
    }
  }
}

// Gives messages such as: invalid type: boolean `true`, expected a string for `apiUrl`, followed
// by the position.
Error JsonCursor::type_error(std::string_view expected, std::string_view what) {
  std::string message = "invalid type: " + describe_next() + ", expected " + std::string(expected);
  if (!what.empty()) message += " for `" + std::string(what) + "`";
  return error(message);
}

// Consumes c only when it is the next significant byte; otherwise the position stays, and the
// message tells end of input apart from a wrong byte.
Status JsonCursor::expect(char c, std::string_view what) {
  if (peek() != c) {
    if (at_end()) return error("EOF while parsing " + std::string(what));
    return error("expected `" + std::string(1, c) + "` while parsing " + std::string(what));
  }
  ++pos_;
  return ok_status();
}

Status JsonCursor::expect_end() {
  if (!at_end()) return error("trailing characters");
  return ok_status();
}

// The cursor must be at an opening quote after whitespace. Plain runs are copied in bulk,
// multibyte UTF-8 is checked and copied unchanged, and escapes are decoded.
Result<std::string> JsonCursor::read_string_raw() {
  skip_ws();
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  if (text_[pos_] != '"') return error("expected a string");
  ++pos_;
  std::string out;
  while (true) {
    // A run of plain ASCII characters, taken as it is in one piece.
    static constexpr auto kPlain = [] {
      // Bytes a run may contain: 0x20 to 0x7F except quote and backslash. The table is built once;
      // bytes of 0x80 and up go through the UTF-8 check instead.
      std::array<bool, 256> plain{};
      for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
      return plain;
    }();
    // The word loop jumps 8 bytes at a time while whole words are plain, then the byte loop
    // finishes the run up to the first special byte.
    size_t run = pos_;
    while (run + 8 <= text_.size() && plain_word(text_.data() + run)) run += 8;
    while (run < text_.size() && kPlain[static_cast<unsigned char>(text_[run])]) ++run;
    if (run > pos_) {
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
    }
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Raw control bytes must be escaped inside a JSON string.
    if (static_cast<unsigned char>(c) < 0x20) {
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      // A non-ASCII byte must start a complete, valid UTF-8 sequence (length 0 otherwise), and the
      // whole sequence is copied unchanged.
      size_t n = utf8_sequence_length(text_, pos_);
      if (n == 0) return error("invalid unicode code point");
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Reads exactly four hex digits at pos_ and advances only on success; -1 when fewer than
        // four remain or one is not hex.
        auto read_hex4 = [&]() -> int32_t {
          if (pos_ + 4 > text_.size()) return -1;
          int32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(text_[pos_ + k]);
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          pos_ += 4;
          return v;
        };
        int32_t cp = read_hex4();
        if (cp < 0) return error("invalid escape");
        // A low surrogate with no high one before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return error("unexpected end of hex escape");
          pos_ += 2;
          int32_t low = read_hex4();
          if (low < 0) return error("invalid escape");
          if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        // Written as UTF-8, so the result never holds a surrogate code point.
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        // Steps back onto the unknown escape letter so that the reported column points at it.
        --pos_;
        return error("invalid escape");
    }
  }
}

// Scans the JSON number grammar and returns the text unconverted: an optional minus, 0 or a run of
// digits, an optional fraction and an optional exponent, each needing a digit. A leading 0 takes
// no more digits, so "012" yields "0" and leaves "12" for the caller.
Result<std::string> JsonCursor::read_number_text() {
  skip_ws();
  size_t start = pos_;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return error("expected value");
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return error("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return error("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  return std::string(text_.substr(start, pos_ - start));
}

// Checks the type before reading, so a non-string gets a type error naming what was found rather
// than a parse error.
Result<std::string> JsonCursor::read_string(std::string_view what) {
  if (peek() != '"') return type_error("a string", what);
  return read_string_raw();
}

// Matches the exact words only; whatever byte follows is left for the caller.
Result<bool> JsonCursor::read_bool(std::string_view what) {
  skip_ws();
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  return type_error("a boolean", what);
}

// Returns false without moving past the word when it is not null; the caller chooses the error.
bool JsonCursor::read_null() {
  skip_ws();
  if (text_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

// Consumes the quoted key when it appears byte for byte, so read_record can test the expected key
// without decoding it. Keys holding a quote, backslash or control byte would be escaped in JSON
// and cannot match raw, so they are refused and the caller reads the key in full. On a mismatch
// pos_ has moved only past whitespace.
bool JsonCursor::consume_plain_string(std::string_view text) {
  skip_ws();
  size_t size = text.size();
  if (pos_ + size + 2 > text_.size() || text_[pos_] != '"' || text_[pos_ + size + 1] != '"' ||
      text_.compare(pos_ + 1, size, text) != 0) {
    return false;
  }
  for (char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  pos_ += size + 2;
  return true;
}

// A minus sign is let through to the general path only so the message can say the integer is
// negative rather than not a number.
Result<uint128_t> JsonCursor::read_u128(std::string_view what) {
  char c = peek();
  if (c != '-' && !is_digit(c)) return type_error("an unsigned integer", what);
  size_t start = pos_;
  {
    // Fast path: up to 19 digits (below 10^19, so no overflow) not followed
    // by a fraction or an exponent; anything else takes the general path.
    size_t end = pos_;
    if (c == '0') {
      end = pos_ + 1;
    } else {
      while (end < text_.size() && is_digit(text_[end])) ++end;
    }
    size_t count = end - pos_;
    bool plain =
        end >= text_.size() || (text_[end] != '.' && text_[end] != 'e' && text_[end] != 'E');
    // For example, 1234 has 4 digits, no dot or exponent after it, and is summed directly; 20
    // digits, a fraction or a minus go to the general path.
    if (c != '-' && count <= 19 && plain) {
      uint64_t small = 0;
      for (size_t i = pos_; i < end; ++i)
        small = small * 10 + static_cast<unsigned>(text_[i] - '0');
      pos_ = end;
      return static_cast<uint128_t>(small);
    }
  }
  Result<std::string> number = read_number_text();
  if (!number) return number.take_error();
  const std::string& digits = *number;
  // Each refusal moves the cursor back to the value's start so the position names the value, and
  // quotes the number's text.
  auto refuse = [&](std::string_view reason) {
    pos_ = start;
    std::string message = std::string(reason) + ": " + digits + ", expected an unsigned integer";
    if (!what.empty()) message += " for `" + std::string(what) + "`";
    return error(message);
  };
  // Any fraction or exponent is refused even when the value is whole, such as 1.0 or 1e3.
  if (digits.find_first_of(".eE") != std::string::npos)
    return refuse("invalid type: floating point");
  // Negative numbers are refused, -0 included.
  if (digits[0] == '-') return refuse("invalid value: integer");
  uint128_t value = 0;
  constexpr uint128_t kMax = ~static_cast<uint128_t>(0);
  for (char d : digits) {
    unsigned digit = static_cast<unsigned>(d - '0');
    // Checked before multiplying: value*10 + digit fits only while value is at most (kMax -
    // digit)/10, so the product never wraps.
    if (value > (kMax - digit) / 10) return refuse("number out of range");
    value = value * 10 + digit;
  }
  return value;
}

// Shares read_u128's parsing and narrows it. A value that fits 128 bits but not 64, such as
// 18446744073709551616, is refused with the cursor back at its start.
Result<uint64_t> JsonCursor::read_u64(std::string_view what) {
  size_t start = pos_;
  Result<uint128_t> v = read_u128(what);
  if (!v) return v.take_error();
  if (*v > UINT64_MAX) {
    pos_ = start;
    std::string message = "invalid value: integer `" + u128_to_string(*v) + "`, expected u64";
    if (!what.empty()) message += " for `" + std::string(what) + "`";
    return error(message);
  }
  return static_cast<uint64_t>(*v);
}

// Same as read_u64 with the 32-bit limit: 4294967296 is refused.
Result<uint32_t> JsonCursor::read_u32(std::string_view what) {
  size_t start = pos_;
  Result<uint128_t> v = read_u128(what);
  if (!v) return v.take_error();
  if (*v > UINT32_MAX) {
    pos_ = start;
    std::string message = "invalid value: integer `" + u128_to_string(*v) + "`, expected u32";
    if (!what.empty()) message += " for `" + std::string(what) + "`";
    return error(message);
  }
  return static_cast<uint32_t>(*v);
}

Result<nlohmann::json> JsonCursor::read_value() {
  return read_value_at_depth(0);
}

// depth counts the containers around the value being read.
Result<nlohmann::json> JsonCursor::read_value_at_depth(int depth) {
  if (depth > kMaxDepth) return error("recursion limit exceeded");
  char c = peek();
  switch (c) {
    case '\0':
      return error("EOF while parsing a value");
    case 'n':
      if (read_null()) return nlohmann::json(nullptr);
      return error("expected value");
    case 't':
    case 'f': {
      Result<bool> b = read_bool("");
      // A t or f that does not spell a boolean is reported as a bad value, not as a type error.
      if (!b) return error("expected value");
      return nlohmann::json(*b);
    }
    case '"': {
      Result<std::string> s = read_string_raw();
      if (!s) return s.take_error();
      return nlohmann::json(std::move(*s));
    }
    case '[': {
      ++pos_;
      nlohmann::json array = nlohmann::json::array();
      // An empty array is accepted. After an element only , or ] may follow, so a comma before ]
      // fails on the next element read.
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      while (true) {
        Result<nlohmann::json> element = read_value_at_depth(depth + 1);
        if (!element) return element.take_error();
        array.push_back(std::move(*element));
        char next = peek();
        if (next == ',') {
          ++pos_;
        } else if (next == ']') {
          ++pos_;
          return array;
        } else if (next == '\0') {
          return error("EOF while parsing a list");
        } else {
          return error("expected `,` or `]`");
        }
      }
    }
    case '{': {
      ++pos_;
      nlohmann::json object = nlohmann::json::object();
      if (peek() == '}') {
        ++pos_;
        return object;
      }
      while (true) {
        // Each member must start with a quoted key; a repeated key overwrites the earlier value,
        // so the last one wins.
        if (peek() == '\0') return error("EOF while parsing an object");
        if (peek() != '"') return error("key must be a string");
        Result<std::string> key = read_string_raw();
        if (!key) return key.take_error();
        if (Status s = expect(':', "an object"); !s) return s.take_error();
        Result<nlohmann::json> member = read_value_at_depth(depth + 1);
        if (!member) return member.take_error();
        object[*key] = std::move(*member);
        char next = peek();
        if (next == ',') {
          ++pos_;
        } else if (next == '}') {
          ++pos_;
          return object;
        } else if (next == '\0') {
          return error("EOF while parsing an object");
        } else {
          return error("expected `,` or `}`");
        }
      }
    }
    default: {
      // A minus gives a signed integer, otherwise unsigned. One that overflows 64 bits sets errno
      // and falls through to a double: 18446744073709551616 becomes the double 2^64.
      if (c != '-' && !is_digit(c)) return error("expected value");
      Result<std::string> number = read_number_text();
      if (!number) return number.take_error();
      const std::string& t = *number;
      bool integer = t.find_first_of(".eE") == std::string::npos;
      if (integer) {
        // Cleared first because strtoll and strtoull only set errno on overflow.
        errno = 0;
        char* end = nullptr;
        if (t[0] == '-') {
          long long v = std::strtoll(t.c_str(), &end, 10);
          if (errno == 0) return nlohmann::json(static_cast<int64_t>(v));
        } else {
          unsigned long long v = std::strtoull(t.c_str(), &end, 10);
          if (errno == 0) return nlohmann::json(static_cast<uint64_t>(v));
        }
      }
      double d = std::strtod(t.c_str(), nullptr);
      // Only overflow to infinity is refused, such as 1e400; underflow gives a tiny or zero
      // double.
      if (d == HUGE_VAL || d == -HUGE_VAL) return error("number out of range");
      return nlohmann::json(d);
    }
  }
}

// Parses the value fully and drops it, so a skipped unknown field must still be valid JSON within
// the depth limit.
Status JsonCursor::skip_value() {
  Result<nlohmann::json> v = read_value();
  if (!v) return v.take_error();
  return ok_status();
}

// Accepts two forms. An array assigns values to fields by position; an object matches keys by
// name, skips unknown keys, refuses duplicates and finally refuses missing kFails fields. An
// absent kDefault field is never read, so its target keeps its prior value.
Status read_record(JsonCursor& cursor, std::string_view record_name,
                   const std::vector<FieldReader>& fields) {
  char c = cursor.peek();
  if (c == '[') {
    (void)cursor.expect('[', "a list");
    size_t count = 0;
    for (size_t position = 0; position < fields.size(); ++position) {
      const FieldReader& field = fields[position];
      bool more = cursor.peek() != ']';
      // A comma is needed before every element but the first.
      if (more && count > 0) {
        if (Status s = cursor.expect(',', "a list"); !s) return s;
      }
      // Once the array has ended, kDefault fields are skipped, but the next kFails field fails at
      // its position. With four fields ending in one kDefault, three values pass and two give
      // invalid length 2.
      if (!more) {
        if (field.absent == Absent::kDefault) continue;
        // Named by the position of the first field the array lacks.
        return cursor.error("invalid length " + std::to_string(position) + ", expected struct " +
                            std::string(record_name) + " with " + std::to_string(fields.size()) +
                            " elements");
      }
      if (Status s = field.read(cursor); !s) return s;
      ++count;
    }
    // More values than fields are refused.
    if (cursor.peek() != ']') return cursor.error("trailing characters");
    return cursor.expect(']', "a list");
  }
  if (c == '\0') return cursor.error("EOF while parsing a value");
  if (c != '{') return cursor.type_error("struct " + std::string(record_name), "");
  (void)cursor.expect('{', "an object");
  // Which fields were seen; on the stack for records of up to 64 fields.
  uint64_t seen_small = 0;
  // Allocated only for records of more than 64 fields; smaller ones use the bits of seen_small.
  std::vector<bool> seen_large(fields.size() > 64 ? fields.size() : 0, false);
  auto seen = [&](size_t i) {
    return fields.size() > 64 ? static_cast<bool>(seen_large[i]) : ((seen_small >> i) & 1) != 0;
  };
  auto mark_seen = [&](size_t i) {
    if (fields.size() > 64) {
      seen_large[i] = true;
    } else {
      seen_small |= uint64_t{1} << i;
    }
  };
  size_t expected = 0;  // keys usually come in declaration order: try the next one first
  bool open = cursor.peek() != '}';
  while (open) {
    if (cursor.peek() == '\0') return cursor.error("EOF while parsing an object");
    if (cursor.peek() != '"') return cursor.error("key must be a string");
    size_t index = expected;
    // The fast guess consumes the key only when it is the expected field. Otherwise the key is
    // decoded and searched linearly, and an unknown key ends at fields.size().
    if (index >= fields.size() || !cursor.consume_plain_string(fields[index].key)) {
      Result<std::string> key = cursor.read_string("");
      if (!key) return key.take_error();
      index = 0;
      while (index < fields.size() && *key != fields[index].key) ++index;
    }
    if (Status s = cursor.expect(':', "an object"); !s) return s;
    // The next key is guessed to be the field after this one; after an unknown key the guess is
    // past the end, which forces the slow path.
    expected = index + 1;
    // Unknown keys are parsed and ignored.
    if (index == fields.size()) {
      if (Status s = cursor.skip_value(); !s) return s;
    } else {
      // A key seen twice is refused, even when both values are equal.
      if (seen(index)) {
        return cursor.error("duplicate field `" + std::string(fields[index].key) + "`");
      }
      mark_seen(index);
      if (Status s = fields[index].read(cursor); !s) return s;
    }
    char next = cursor.peek();
    if (next == ',') {
      (void)cursor.expect(',', "an object");
    } else if (next == '}') {
      open = false;
    } else if (next == '\0') {
      return cursor.error("EOF while parsing an object");
    } else {
      return cursor.error("expected `,` or `}`");
    }
  }
  (void)cursor.expect('}', "an object");
  // Missing fields are checked only after the closing brace, so a syntax error later in the object
  // is reported first.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen(i) && fields[i].absent == Absent::kFails) {
      return cursor.error("missing field `" + std::string(fields[i].key) + "`");
    }
  }
  return ok_status();
}

// The text must hold one value with only whitespace after it; anything else is trailing
// characters.
Result<nlohmann::json> parse_json_value(std::string_view text) {
  JsonCursor cursor(text);
  Result<nlohmann::json> value = cursor.read_value();
  if (!value) return value;
  if (Status s = cursor.expect_end(); !s) return s.take_error();
  return value;
}

// Writes plain ASCII runs as they are, keeps valid UTF-8 unchanged and escapes quote, backslash
// and controls. Invalid UTF-8 returns an error, with out already holding the part written so far.
Status append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // A run of plain ASCII characters, written as it is in one piece.
    size_t run = i;
    while (run + 8 <= text.size() && plain_word(text.data() + run)) run += 8;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = utf8_sequence_length(text, i);
      if (n == 0) return Error{"text is not valid UTF-8"};
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return ok_status();
}

// Compact output (indent -1) with non-ASCII kept as UTF-8; invalid UTF-8 in strings is replaced by
// U+FFFD instead of throwing.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Digits are collected least significant first and then reversed: 120 collects "021" and returns
// "120".
std::string u128_to_string(uint128_t value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace tessel
