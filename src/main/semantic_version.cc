/*
 * Parses version text by peeling it from the right. Build metadata comes after the first "+", the
 * pre-release after the first "-" of what remains, and the rest must be three dot-separated
 * numbers. For example, "1.2.3-rc.1+exp.sha" gives 1, 2, 3, pre-release "rc.1" and build
 * "exp.sha". Every failure returns the same error naming the whole input.
 */
#include "main/semantic_version.h"

namespace tessel {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool parse_number(std::string_view text, uint64_t& out) {
  // "0" is accepted but "007" is not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  out = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Stops before overflow: "18446744073709551615" parses, while "18446744073709551616" fails.
    if (out > (UINT64_MAX - digit) / 10) return false;
    out = out * 10 + digit;
  }
  return true;
}

// Dot-separated identifiers; numeric ones of the pre-release part may not
// have leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    // On the last part `dot` is npos, so substr takes the rest of the text.
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!letter && !is_digit(c)) return false;
      if (!is_digit(c)) numeric = false;
    }
    // With the rule on, "01" is refused; in build metadata "01" is accepted.
    if (numeric_rule && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const Error invalid{"Version invalide : " + std::string(text)};
  SemanticVersion version;
  // Uses the first "+", so any later "+" stays inside the build text and fails its character
  // check.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return invalid;
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Searched only after the build is removed, so a hyphen inside the build part is never taken
  // here.
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return invalid;
    version.pre_release = std::string(pre);
    text = text.substr(0, dash);
  }
  size_t first = text.find('.');
  size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  // Fewer than two dots is invalid; a third dot lands in the patch text, and "3.4" then fails
  // `parse_number`.
  if (second == std::string_view::npos) return invalid;
  if (!parse_number(text.substr(0, first), version.major) ||
      !parse_number(text.substr(first + 1, second - first - 1), version.minor) ||
      !parse_number(text.substr(second + 1), version.patch)) {
    return invalid;
  }
  return version;
}

}  // namespace tessel
