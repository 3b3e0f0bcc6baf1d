#include "desktop/url.h"

#include "desktop/idna.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/utf8.h"

namespace tessel {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
int hex_value(int c) {
  return is_digit(c) ? c - '0' : (to_lower(static_cast<char>(c)) - 'a' + 10);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (to_lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Percent-encoding. Every byte of a multi-byte UTF-8 sequence is >= 0x80 and
// so always encoded, which makes byte-wise encoding equal to encoding the code
// point's UTF-8 form.

class EncodeSet {
 public:
  constexpr EncodeSet() = default;
  constexpr EncodeSet(const EncodeSet& base, std::string_view extra) : table_(base.table_) {
    for (char c : extra) table_[static_cast<unsigned char>(c)] = true;
  }
  bool contains(unsigned char c) const { return c < 0x20 || c > 0x7E || table_[c]; }

 private:
  std::array<bool, 128> table_{};
};

constexpr EncodeSet kC0ControlSet;
constexpr EncodeSet kFragmentSet(kC0ControlSet, " \"<>`");
constexpr EncodeSet kQuerySet(kC0ControlSet, " \"#<>");
constexpr EncodeSet kSpecialQuerySet(kQuerySet, "'");
constexpr EncodeSet kPathSet(kQuerySet, "?^`{}");
constexpr EncodeSet kUserinfoSet(kPathSet, "/:;=@[\\]|");

void percent_encode(std::string& out, char c, const EncodeSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto byte = static_cast<unsigned char>(c);
  if (!set.contains(byte)) {
    out += c;
    return;
  }
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// UTF-8.

// `in` as valid UTF-8 (U+FFFD for each ill-formed subsequence), without tab,
// LF and CR when `strip_tabs_and_newlines`.
std::string to_valid_utf8(std::string_view in, bool strip_tabs_and_newlines) {
  std::string out = tessel::to_valid_utf8(in);
  if (strip_tabs_and_newlines)
    std::erase_if(out, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  return out;
}

// Splits at every '.', keeping empty parts.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// ---------------------------------------------------------------------------
// Punycode, for labels that the IDNA library cannot take as they are.

constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;
constexpr uint32_t kMaxInt = 0xFFFFFFFF;

uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

uint32_t threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return kTmin;
  if (k >= bias + kTmax) return kTmax;
  return k - bias;
}

std::optional<std::u32string> punycode_decode(std::string_view in) {
  std::u32string out;
  size_t delimiter = in.rfind('-');
  size_t pos = 0;
  if (delimiter != std::string_view::npos) {
    for (size_t i = 0; i < delimiter; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return std::nullopt;
      out += static_cast<char32_t>(in[i]);
    }
    pos = delimiter + 1;
  }
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < in.size()) {
    uint32_t old_i = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return std::nullopt;
      char c = to_lower(in[pos++]);
      uint32_t digit;
      if (c >= 'a' && c <= 'z') {
        digit = c - 'a';
      } else if (c >= '0' && c <= '9') {
        digit = c - '0' + 26;
      } else {
        return std::nullopt;
      }
      if (digit > (kMaxInt - i) / w) return std::nullopt;
      i += digit * w;
      uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    auto length = static_cast<uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, length, old_i == 0);
    if (i / length > kMaxInt - n) return std::nullopt;
    n += i / length;
    i %= length;
    if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

char punycode_digit(uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26);
}

std::optional<std::string> punycode_encode(const std::u32string& in) {
  std::string out;
  for (char32_t c : in) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  auto basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  if (basic > 0) out += '-';
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < in.size()) {
    uint32_t m = kMaxInt;
    for (char32_t c : in) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = threshold(k, bias);
        if (q < t) break;
        out += punycode_digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += punycode_digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// ---------------------------------------------------------------------------
// International domain names.
//
// The IDNA library maps and checks domains, but it also applies rules meant
// for registering names that browsers do not apply when reading them:
//  - it refuses "--" in the third and fourth places and a hyphen at either end
//    of a label. Each hyphen is therefore handed to it as a stand-in ('+', or
//    a digit when the domain itself maps to '+'), a character with the same
//    effect on mapping and on the context and direction rules, and turned
//    back afterwards;
//  - it refuses symbols such as U+2603 that browsers accept. Its transitional
//    mode does not, and differs from the mode browsers use only in the
//    deviation characters (sharp s, final sigma, the joiners) and in skipping
//    the direction and joiner rules; so for a domain with none of those and
//    no right-to-left character it gives the browsers' answer;
//  - it caps labels at 63 and domains at 255 bytes. Over that, plain ASCII
//    labels are lower-cased directly and the others mapped one at a time;
//  - it applies the direction rule only inside right-to-left labels, so the
//    other labels of such a domain are checked here.
// "xn--" labels are decoded here before the library sees them, and must come
// back from it unchanged.

std::u32string utf8_to_code_points(std::string_view in) {
  std::u32string out;
  for (size_t i = 0; i < in.size();) {
    auto b = static_cast<unsigned char>(in[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra && i + k < in.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
    }
    out += cp;
    i += extra + 1;
  }
  return out;
}

bool all_ascii(const std::u32string& s) {
  for (char32_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool starts_with_ace_prefix(const std::u32string& label) {
  return label.size() >= 4 && (label[0] | 0x20) == U'x' && (label[1] | 0x20) == U'n' &&
         label[2] == U'-' && label[3] == U'-';
}

// The hyphen and the characters that map to it.
bool is_hyphen_like(char32_t c) {
  return c == U'-' || c == 0xFE63 || c == 0xFF0D;
}

// The blocks of the right-to-left scripts and of the Arabic digits: a domain
// with none of these has no direction rule to meet.
bool is_right_to_left_block(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
         (c >= 0x1E800 && c <= 0x1EFFF);
}

bool is_deviation(char32_t c) {
  return c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D;
}

// Splits at the full stop and its ideographic, full-width and half-width forms.
std::vector<std::u32string> split_labels(const std::u32string& domain) {
  std::vector<std::u32string> labels(1);
  for (char32_t c : domain) {
    if (c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61) {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  }
  return labels;
}

// A label as handed to the library.
struct Label {
  std::u32string text;             // Unicode form
  std::optional<std::string> ace;  // the "xn--" form it was written in
};

std::optional<Label> decode_label(const std::u32string& label) {
  if (!starts_with_ace_prefix(label)) return Label{label, std::nullopt};
  // The library refuses longer labels in any case; failing first keeps hostile
  // input from costly decoding.
  if (label.size() > 63) return std::nullopt;
  std::string ace;
  for (char32_t c : label) {
    if (c >= 0x80) return std::nullopt;
    ace += to_lower(static_cast<char>(c));
  }
  auto decoded = punycode_decode(std::string_view(ace).substr(4));
  if (!decoded || decoded->empty() || all_ascii(*decoded)) return std::nullopt;
  return Label{std::move(*decoded), std::move(ace)};
}

// Encodes one label the library mapped, with the stand-in turned back into
// hyphens. Fails when the count of stand-ins changed (the mapping made some)
// or when an "xn--" label did not come back as it was.
std::optional<std::string> finish_label(std::string_view mapped, const Label& label,
                                        char32_t stand_in) {
  std::u32string text;
  if (starts_with_ignoring_case(mapped, "xn--")) {
    auto decoded = punycode_decode(mapped.substr(4));
    if (!decoded) return std::nullopt;
    text = std::move(*decoded);
  } else {
    for (char c : mapped) text += static_cast<char32_t>(c);
  }
  size_t restored = 0;
  for (char32_t& c : text) {
    if (c == stand_in) {
      c = U'-';
      ++restored;
    }
  }
  size_t expected = 0;
  for (char32_t c : label.text) expected += is_hyphen_like(c) ? 1 : 0;
  if (restored != expected || starts_with_ace_prefix(text)) return std::nullopt;
  std::string out;
  if (all_ascii(text)) {
    for (char32_t c : text) out += static_cast<char>(c);
  } else {
    auto encoded = punycode_encode(text);
    if (!encoded) return std::nullopt;
    out = "xn--" + *encoded;
  }
  if (label.ace && out != *label.ace) return std::nullopt;
  return out;
}

// Maps the labels in one call, so that the direction rule sees the whole
// domain. Returns the mapping's outcome, or kDisallowed when the stand-in
// could not be told apart.
IdnaOutcome map_with_stand_in(const std::vector<Label>& labels, char32_t stand_in, IdnaMode mode,
                              std::string* out) {
  std::string joined;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) joined += '.';
    for (char32_t c : labels[i].text) append_utf8(joined, is_hyphen_like(c) ? stand_in : c);
  }
  std::string raw;
  IdnaOutcome rc = idna_to_ascii(joined, mode, &raw);
  if (rc != IdnaOutcome::kOk) return rc;
  auto mapped = split_dots(raw);
  if (mapped.size() != labels.size()) return IdnaOutcome::kFailed;
  std::string result;
  for (size_t i = 0; i < labels.size(); ++i) {
    auto label = finish_label(mapped[i], labels[i], stand_in);
    if (!label) return IdnaOutcome::kDisallowed;
    if (i > 0) result += '.';
    result += *label;
  }
  *out = std::move(result);
  return IdnaOutcome::kOk;
}

IdnaOutcome map_labels(const std::vector<Label>& labels, IdnaMode mode, std::string* out) {
  bool has_hyphen = false;
  for (const auto& label : labels) {
    for (char32_t c : label.text) has_hyphen = has_hyphen || is_hyphen_like(c);
  }
  // NUL never reaches here, so it stands in for nothing.
  if (!has_hyphen) return map_with_stand_in(labels, U'\0', mode, out);
  IdnaOutcome rc = map_with_stand_in(labels, U'+', mode, out);
  for (char32_t digit = U'0'; rc == IdnaOutcome::kDisallowed && digit <= U'9'; ++digit) {
    rc = map_with_stand_in(labels, digit, mode, out);
  }
  return rc;
}

IdnaOutcome map_label_by_label(const std::vector<Label>& labels, IdnaMode mode, std::string* out) {
  std::string result;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) result += '.';
    if (!labels[i].ace && all_ascii(labels[i].text)) {
      for (char32_t c : labels[i].text) result += to_lower(static_cast<char>(c));
      continue;
    }
    std::string mapped;
    IdnaOutcome rc = map_labels({labels[i]}, mode, &mapped);
    if (rc != IdnaOutcome::kOk) return rc;
    result += mapped;
  }
  *out = std::move(result);
  return IdnaOutcome::kOk;
}

IdnaOutcome map_domain(const std::vector<Label>& labels, IdnaMode mode, std::string* out) {
  IdnaOutcome rc = map_labels(labels, mode, out);
  if (rc == IdnaOutcome::kTooLong) {
    rc = map_label_by_label(labels, mode, out);
  }
  return rc;
}

bool has_any(const std::vector<std::u32string>& labels, bool (*test)(char32_t)) {
  for (const auto& label : labels) {
    for (char32_t c : label) {
      if (test(c)) return true;
    }
  }
  return false;
}

// The Unicode form of each label of a mapped domain.
std::vector<std::u32string> mapped_texts(std::string_view domain) {
  std::vector<std::u32string> texts;
  for (auto part : split_dots(domain)) {
    std::optional<std::u32string> decoded;
    if (starts_with_ignoring_case(part, "xn--")) decoded = punycode_decode(part.substr(4));
    texts.push_back(decoded ? std::move(*decoded) : utf8_to_code_points(part));
  }
  return texts;
}

// In a domain with right-to-left text every left-to-right label must start
// with a letter and end with a letter or digit. The library checks only the
// right-to-left labels, so the others are checked here as far as their ASCII
// ends show; other characters at the ends are taken for letters.
bool left_to_right_labels_meet_direction_rule(const std::vector<std::u32string>& labels) {
  for (const auto& label : labels) {
    if (label.empty()) continue;
    bool right_to_left = false;
    for (char32_t c : label) right_to_left = right_to_left || is_right_to_left_block(c);
    if (right_to_left) continue;
    if (label.front() < 0x80 && !is_alpha(static_cast<int>(label.front()))) return false;
    if (label.back() < 0x80 && !is_alpha(static_cast<int>(label.back())) &&
        !is_digit(static_cast<int>(label.back()))) {
      return false;
    }
  }
  return true;
}

Result<std::string> international_domain_to_ascii(const std::string& domain) {
  const Error invalid{"invalid international domain name"};
  std::vector<Label> labels;
  std::vector<std::u32string> texts;
  for (const auto& text : split_labels(utf8_to_code_points(domain))) {
    auto label = decode_label(text);
    if (!label) return invalid;
    texts.push_back(label->text);
    labels.push_back(std::move(*label));
  }
  std::string out;
  bool transitional = false;
  if (map_domain(labels, IdnaMode::kNontransitional, &out) != IdnaOutcome::kOk) {
    // See above for when the transitional mode gives the browsers' answer.
    if (has_any(texts, is_deviation) || has_any(texts, is_right_to_left_block) ||
        map_domain(labels, IdnaMode::kTransitional, &out) != IdnaOutcome::kOk) {
      return invalid;
    }
    transitional = true;
  }
  auto mapped = mapped_texts(out);
  if (has_any(mapped, is_right_to_left_block) &&
      (transitional || !left_to_right_labels_meet_direction_rule(mapped))) {
    return invalid;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Hosts.

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(char c) {
  auto b = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || b < 0x20 || c == '%' || b == 0x7F;
}

bool has_forbidden_domain_char(std::string_view s) {
  for (char c : s) {
    if (is_forbidden_domain_char(c)) return true;
  }
  return false;
}

bool has_ace_label(std::string_view domain) {
  size_t start = 0;
  while (true) {
    if (starts_with_ignoring_case(domain.substr(start), "xn--")) return true;
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII labels only need lower-casing; the library's hyphen and
  // length rules are stricter than browsers' and must not apply to them.
  std::string ascii;
  if (is_ascii(domain) && !has_ace_label(domain)) {
    ascii = ascii_lower(domain);
  } else {
    // Mapping leaves ASCII as it is (but for case), so a forbidden character
    // in the input is one in the output; this also keeps NUL from the library.
    if (has_forbidden_domain_char(domain)) return Error{"invalid domain character"};
    auto mapped = international_domain_to_ascii(domain);
    if (!mapped.ok()) return mapped;
    ascii = std::move(mapped.value());
  }
  if (ascii.empty()) return Error{"empty host"};
  if (has_forbidden_domain_char(ascii)) return Error{"invalid domain character"};
  return ascii;
}

// Parses one part of a dotted IPv4 address: decimal, octal after "0", hex
// after "0x". Values are capped just above 32 bits so that no input overflows.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min<uint64_t>(value * radix + digit, uint64_t{1} << 32);
  }
  return value;
}

// Whether a domain must be read as an IPv4 address: its last label (ignoring
// one trailing dot) is a number.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  const Error invalid{"invalid IPv4 address"};
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return invalid;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid;
  }
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return invalid;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::optional<std::array<uint16_t, 8>> parse_ipv6_pieces(std::string_view input) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0, p = 0;
  std::optional<size_t> compress;
  auto at = [&](size_t i) {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        int ipv4_piece = -1;
        while (is_digit(at(p))) {
          int digit = at(p) - '0';
          if (ipv4_piece == 0) return std::nullopt;
          ipv4_piece = ipv4_piece < 0 ? digit : ipv4_piece * 10 + digit;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    for (size_t i = 7; i != 0 && swaps > 0; --i, --swaps) {
      std::swap(address[i], address[*compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Writes the pieces in lower-case hex, replacing the first longest run of
// two or more zero pieces with "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  size_t best_start = 8, best_length = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int nibble = (address[i] >> shift) & 0xF;
      if (nibble == 0 && leading && shift > 0) continue;
      leading = false;
      out += kHex[nibble];
    }
    if (i < 7) out += ':';
  }
  out += ']';
  return out;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (char c : input) {
    if (is_forbidden_host_char(c)) return Error{"invalid host character"};
    percent_encode(out, c, kC0ControlSet);
  }
  return out;
}

Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Error{"invalid IPv6 address"};
    auto pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return Error{"invalid IPv6 address"};
    return serialize_ipv6(*pieces);
  }
  if (opaque) return parse_opaque_host(input);
  auto ascii = domain_to_ascii(to_valid_utf8(percent_decode(input), false));
  if (!ascii.ok()) return ascii;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------------------
// Schemes and paths.

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Whether `s` matches the lower-case `pattern` ignoring ASCII case.
bool equals_ignoring_case(std::string_view s, std::string_view pattern) {
  return s.size() == pattern.size() && starts_with_ignoring_case(s, pattern);
}

bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// Drops the surrounding C0 controls and spaces, removes tabs and newlines and
// replaces invalid UTF-8.
std::string clean_input(std::string_view input) {
  size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  return to_valid_utf8(input.substr(begin, end - begin), true);
}

// ---------------------------------------------------------------------------
// The parser: a state machine over the bytes of the cleaned input. A state may
// step the position back so that the next state sees the same character.

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

class Parser {
 public:
  explicit Parser(std::string input) : input_(std::move(input)) {}

  Result<Url> run() {
    for (pos_ = 0;; ++pos_) {
      if (!step(at(pos_))) return Error{std::move(error_)};
      if (pos_ >= static_cast<ptrdiff_t>(input_.size())) break;
    }
    if (!opaque_path_) {
      for (const auto& segment : path_) {
        url_.path += '/';
        url_.path += segment;
      }
    }
    return std::move(url_);
  }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  int at(ptrdiff_t i) const {
    return i >= 0 && i < static_cast<ptrdiff_t>(input_.size())
               ? static_cast<unsigned char>(input_[i])
               : kEof;
  }
  bool next_is(char c) const { return at(pos_ + 1) == c; }
  // Whether the input starts with text and a ':' before any '/', '?' or '#',
  // so that it was meant to have a scheme rather than be relative.
  bool has_scheme_like_prefix() const {
    size_t end = input_.find_first_of(":/?#");
    return end != std::string::npos && end > 0 && input_[end] == ':';
  }
  // Whether `c` ends the authority, host or port.
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }

  bool step(int c) {
    switch (state_) {
      case State::kSchemeStart:
        return scheme_start(c);
      case State::kScheme:
        return scheme(c);
      case State::kNoScheme:
        return fail(has_scheme_like_prefix() ? "invalid scheme" : "relative URL without a base");
      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && next_is('/')) {
          ++pos_;
        } else {
          --pos_;
        }
        return true;
      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --pos_;
        }
        return true;
      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --pos_;
        }
        return true;
      case State::kAuthority:
        return authority(c);
      case State::kHost:
        return host(c);
      case State::kPort:
        return port(c);
      case State::kFile:
        url_.host = "";
        state_ = (c == '/' || c == '\\') ? State::kFileSlash : State::kPath;
        if (state_ == State::kPath) --pos_;
        return true;
      case State::kFileSlash:
        state_ = (c == '/' || c == '\\') ? State::kFileHost : State::kPath;
        if (state_ == State::kPath) --pos_;
        return true;
      case State::kFileHost:
        return file_host(c);
      case State::kPathStart:
        path_start(c);
        return true;
      case State::kPath:
        path(c);
        return true;
      case State::kOpaquePath:
        opaque_path(c);
        return true;
      case State::kQuery:
        query(c);
        return true;
      case State::kFragment:
        if (c != kEof) percent_encode(*url_.fragment, static_cast<char>(c), kFragmentSet);
        return true;
    }
    return true;
  }

  bool scheme_start(int c) {
    if (is_alpha(c)) {
      buffer_ += to_lower(static_cast<char>(c));
      state_ = State::kScheme;
    } else {
      state_ = State::kNoScheme;
      --pos_;
    }
    return true;
  }

  bool scheme(int c) {
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += to_lower(static_cast<char>(c));
      return true;
    }
    if (c != ':') {
      buffer_.clear();
      state_ = State::kNoScheme;
      pos_ = -1;
      return true;
    }
    url_.scheme = std::move(buffer_);
    buffer_.clear();
    special_ = is_special_scheme(url_.scheme);
    if (url_.scheme == "file") {
      state_ = State::kFile;
    } else if (special_) {
      state_ = State::kSpecialAuthoritySlashes;
    } else if (next_is('/')) {
      state_ = State::kPathOrAuthority;
      ++pos_;
    } else {
      opaque_path_ = true;
      state_ = State::kOpaquePath;
    }
    return true;
  }

  bool authority(int c) {
    if (c == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode(password_token_seen_ ? url_.password : url_.username, b, kUserinfoSet);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return fail("empty host");
      pos_ -= static_cast<ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::kHost;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  bool take_host() {
    auto host = parse_host(buffer_, !special_);
    if (!host.ok()) return fail(host.error());
    url_.host = std::move(host.value());
    buffer_.clear();
    return true;
  }

  bool host(int c) {
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return fail("empty host");
      state_ = State::kPort;
      return take_host();
    }
    if (ends_authority(c)) {
      --pos_;
      if (special_ && buffer_.empty()) return fail("empty host");
      state_ = State::kPathStart;
      return take_host();
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
    return true;
  }

  bool port(int c) {
    if (is_digit(c)) {
      buffer_ += static_cast<char>(c);
      return true;
    }
    if (!ends_authority(c)) return fail("invalid port number");
    if (!buffer_.empty()) {
      uint32_t number = 0;
      for (char d : buffer_) {
        number = number * 10 + (d - '0');
        if (number > 65535) return fail("invalid port number");
      }
      if (number != default_port(url_.scheme)) url_.port = static_cast<uint16_t>(number);
      buffer_.clear();
    }
    state_ = State::kPathStart;
    --pos_;
    return true;
  }

  bool file_host(int c) {
    if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_ += static_cast<char>(c);
      return true;
    }
    --pos_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/" names a drive, not a host: the buffer becomes the first
      // path segment.
      state_ = State::kPath;
      return true;
    }
    state_ = State::kPathStart;
    if (buffer_.empty()) {
      url_.host = "";
      return true;
    }
    bool ok = take_host();
    if (ok && url_.host == "localhost") url_.host = "";
    return ok;
  }

  void path_start(int c) {
    if (special_) {
      state_ = State::kPath;
      if (c != '/' && c != '\\') --pos_;
    } else if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else if (c != kEof) {
      state_ = State::kPath;
      if (c != '/') --pos_;
    }
  }

  void shorten_path() {
    if (url_.scheme == "file" && path_.size() == 1 && path_[0].size() == 2 &&
        is_alpha(path_[0][0]) && path_[0][1] == ':') {
      return;
    }
    if (!path_.empty()) path_.pop_back();
  }

  void path(int c) {
    bool slash = c == '/' || (special_ && c == '\\');
    if (c != kEof && !slash && c != '?' && c != '#') {
      percent_encode(buffer_, static_cast<char>(c), kPathSet);
      return;
    }
    if (is_double_dot(buffer_)) {
      shorten_path();
      if (!slash) path_.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!slash) path_.emplace_back();
    } else {
      if (url_.scheme == "file" && path_.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      path_.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    }
  }

  void opaque_path(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else if (c == ' ') {
      // A space right before the query or fragment is encoded so that it
      // survives when they are removed later.
      url_.path += (next_is('?') || next_is('#')) ? "%20" : " ";
    } else if (c != kEof) {
      percent_encode(url_.path, static_cast<char>(c), kC0ControlSet);
    }
  }

  void query(int c) {
    if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else if (c != kEof) {
      percent_encode(*url_.query, static_cast<char>(c), special_ ? kSpecialQuerySet : kQuerySet);
    }
  }

  std::string input_;
  ptrdiff_t pos_ = 0;
  State state_ = State::kSchemeStart;
  std::string buffer_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  bool opaque_path_ = false;
  std::vector<std::string> path_;
  Url url_;
  std::string error_;
};

}  // namespace

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Without the "/." the path's empty first segment would read as a host.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse_url(path);
    if (inner.ok() && (inner->scheme == "http" || inner->scheme == "https")) {
      return inner->origin();
    }
    return "null";
  }
  if (!default_port(scheme)) return "null";
  std::string out = scheme + "://" + hostname();
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::hostname() const {
  return host.value_or("");
}

Result<Url> parse_url(std::string_view input) {
  return Parser(clean_input(input)).run();
}

}  // namespace tessel
