#include "desktop/url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessel {
namespace {

// Conformance cases that are skipped, by input, each with the reason the
// parser cannot pass it. Empty: every case with no base passes.
#ifdef _WIN32
// The Windows build maps domains with the system's IdnToAscii, which (as Wine
// has it) maps the deviation character U+00DF to "ss" where the URL standard
// keeps it.
const std::map<std::string, std::string> kSkippedCases = {
    {"https://fa\u00DF.ExAmPlE/", "IdnToAscii maps U+00DF to ss"},
};
#else
const std::map<std::string, std::string> kSkippedCases = {};
#endif

std::string with_mark(char mark, const std::optional<std::string>& part) {
  return part && !part->empty() ? mark + *part : "";
}

// The parts as a browser's URL object reports them, keyed like the data file.
std::map<std::string, std::string> reported_parts(const Url& url) {
  std::string port = url.port ? std::to_string(*url.port) : "";
  return {
      {"href", url.href()},
      {"origin", url.origin()},
      {"protocol", url.scheme + ":"},
      {"username", url.username},
      {"password", url.password},
      {"host", url.hostname() + (port.empty() ? "" : ":" + port)},
      {"hostname", url.hostname()},
      {"port", port},
      {"pathname", url.path},
      {"search", with_mark('?', url.query)},
      {"hash", with_mark('#', url.fragment)},
  };
}

// Describes how the parse of one case differs from what the data expects;
// empty when it matches.
std::string mismatch(const nlohmann::json& expected, const Result<Url>& parsed) {
  if (expected.value("failure", false)) {
    return parsed.ok() ? "parsed as " + parsed->href() + " but must fail" : "";
  }
  if (!parsed.ok()) return "failed: " + parsed.error();
  std::string out;
  for (const auto& [key, actual] : reported_parts(*parsed)) {
    if (!expected.contains(key)) continue;
    std::string want = expected[key];
    if (actual != want) out += " " + key + "=\"" + actual + "\" want \"" + want + "\"";
  }
  return out;
}

TEST(UrlConformance, EveryCaseWithoutBaseMatchesTheDataFile) {
  std::ifstream file(TESSEL_TESTDATA_DIR "/urltestdata.json");
  ASSERT_TRUE(file) << "cannot open " TESSEL_TESTDATA_DIR "/urltestdata.json";
  const auto cases = nlohmann::json::parse(file);
  ASSERT_TRUE(cases.is_array() && !cases.empty());

  std::vector<std::string> problems;
  for (const auto& c : cases) {
    if (!c.is_object() || !c.value("base", nlohmann::json()).is_null()) continue;
    const std::string input = c["input"];
    const std::string problem = mismatch(c, parse_url(input));
    if (kSkippedCases.contains(input)) {
      if (problem.empty())
        problems.push_back(nlohmann::json(input).dump() + ": passes now, unskip");
      continue;
    }
    if (!problem.empty()) problems.push_back(nlohmann::json(input).dump() + ":" + problem);
  }

  std::string report;
  for (const auto& p : problems) report += p + "\n";
  EXPECT_TRUE(problems.empty()) << problems.size() << " mismatches:\n" << report;
}

struct PartsCase {
  const char* input;
  const char* href;
  const char* origin;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  const char* username;
  std::optional<std::string> query = std::nullopt;
  std::optional<std::string> fragment = std::nullopt;
};

// Parts that address checks elsewhere depend on, so an error here would let a
// wrong origin or host through.
TEST(UrlParse, GivesThePartsThatOriginChecksRelyOn) {
  const PartsCase cases[] = {
      {"https://Example.COM/",
       "https://example.com/",
       "https://example.com",
       "example.com",
       {},
       ""},
      {"http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1", "127.0.0.1", {}, ""},
      {"https://a.b:443", "https://a.b/", "https://a.b", "a.b", {}, ""},
      {"https://a.b:8443", "https://a.b:8443/", "https://a.b:8443", "a.b", 8443, ""},
      {"https://h?", "https://h/?", "https://h", "h", {}, "", ""},
      {"https://h#", "https://h/#", "https://h", "h", {}, "", {}, ""},
      {"https://user@h", "https://user@h/", "https://h", "h", {}, "user"},
      {"https://user:pw@h:443@evil.example/",
       "https://user:pw%40h%3A443@evil.example/",
       "https://evil.example",
       "evil.example",
       {},
       "user"},
      {"https://[0:0::1]:80/", "https://[::1]:80/", "https://[::1]:80", "[::1]", 80, ""},
      {"  https://h/a\t\nb/../c  ", "https://h/c", "https://h", "h", {}, ""},
      {"blob:https://h:443/x", "blob:https://h:443/x", "https://h", {}, {}, ""},
      {"file:///etc/x", "file:///etc/x", "null", "", {}, ""},
      {"sc:x", "sc:x", "null", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(UrlParse, FailsWithATextSayingWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"/path", "relative URL without a base"},
      {"1http://h/", "invalid scheme"},
      {"ht tp://h/", "invalid scheme"},
      {"https://h:99999", "invalid port number"},
      {"https://h:8x", "invalid port number"},
      {"https://", "empty host"},
      {"https://user@/", "empty host"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[1:2::3::4]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://xn--/", "invalid international domain name"},
      {"http://a%20b/", "invalid domain character"},
      {"http://\xC3\xB1%25/", "invalid domain character"},
      {"sc://a<b/", "invalid host character"},
  };
  for (const auto& [input, text] : cases) {
    auto url = parse_url(input);
    ASSERT_FALSE(url.ok()) << input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), text) << input;
  }
}

// International domains the IDNA library alone would get wrong: it applies
// rules for registering names that browsers do not apply when reading them.
TEST(UrlParse, ReadsInternationalDomainsAsBrowsersDo) {
  const std::string long_label(250, 'a');
  const std::pair<std::string, std::string> accepted[] = {
      {"https://\xC3\xB1-.ab--c/", "xn----qga.ab--c"},  // end hyphen, "--" in 3-4
      {"https://-\xC3\xB1/", "xn----rga"},
      {"https://XN----qga/", "xn----qga"},
      {"https://ab--\xC3\xB1/", "xn--ab---jqa"},
      {"https://\xC3\xB1\xEF\xBC\x8D.x/", "xn----qga.x"},  // full-width hyphen
      {"https://\xD7\x90-\xD7\x91/", "xn----zhce"},        // hyphen in a right-to-left label
      {"https://\xC3\xB1+x/", "xn--+x-yja"},
      {"https://\xE2\x98\x83.net/", "xn--n3h.net"},  // a symbol
      {"https://" + long_label + ".\xC3\xB1/", long_label + ".xn--ida"},
  };
  for (const auto& [input, host] : accepted) {
    auto url = parse_url(input);
    ASSERT_TRUE(url.ok()) << input << ": " << url.error();
    EXPECT_EQ(url->host, host) << input;
  }
  const char* refused[] = {
      "https://xn--a-/",       // decodes to ASCII only
      "https://0a.\xD7\x90/",  // left-to-right label starting with a digit
  };
  for (const char* input : refused) {
    auto url = parse_url(input);
    EXPECT_FALSE(url.ok()) << input << " parsed as " << url->href();
  }
#ifndef _WIN32
  // Refused by libidn2's context and direction rules; the IdnToAscii of the
  // Windows build (as Wine has it) applies neither, and maps the joiner away.
  const char* refused_by_idna_rules[] = {
      "https://a\xE2\x80\x8C\x62/",      // joiner out of context
      "https://\xD7\x90-/",              // right-to-left label ending in a hyphen
      "https://\xCC\x81\x61/",           // starts with a combining mark
      "https://\xE2\x98\x83.\xD7\x90/",  // a symbol beside right-to-left text
  };
  for (const char* input : refused_by_idna_rules) {
    auto url = parse_url(input);
    EXPECT_FALSE(url.ok()) << input << " parsed as " << url->href();
  }
#endif
}

TEST(UrlParse, EncodesInvalidUtf8AsReplacementCharacters) {
  const std::pair<std::string, const char*> cases[] = {
      {"https://h/\xFF", "/%EF%BF%BD"},
      {"https://h/\xE2\x82", "/%EF%BF%BD"},                        // cut short
      {"https://h/\xE2\x82x", "/%EF%BF%BDx"},                      // cut short mid-way
      {"https://h/\xF0\x80\x80", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // overlong
      {"https://h/\xED\xA0\x80", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // surrogate
      {"https://h/\xC3\xA9", "/%C3%A9"},
  };
  for (const auto& [input, path] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->path, path) << input;
  }
  EXPECT_FALSE(parse_url("https://%FF/").ok());
}

// Odd input gives a result, and a successful parse writes an ASCII URL that
// parses back to itself.
TEST(UrlParse, ArbitraryInputGivesStableResults) {
  // clang-format off
  const std::string pieces[] = {
      "a", "A", "0", "1", "9", "0x", "255", ":", "::", "/", "\\", "?", "#", "@", "[", "]", ".",
      "%", "2e", "%2e", "-", "xn--", "C|", "localhost", " ", "\t", "\n", "\"", "\x01", "\x7f",
      "\xff", "\xe2\x80", "\xc3\xb1", "\xe2\x98\x83", "\xd7\x90", "\xef\xbc\x8e",
  };
  // clang-format on
  const char* schemes[] = {"http://", "file:", "file://", "sc:", "sc://", "https://[", "blob:", ""};
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string input = schemes[random() % std::size(schemes)];
    for (size_t n = random() % 12; n > 0; --n) input += pieces[random() % std::size(pieces)];
    auto url = parse_url(input);
    if (!url.ok()) continue;
    const std::string href = url->href();
    for (char c : href) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << input;
    auto again = parse_url(href);
    ASSERT_TRUE(again.ok()) << input << " -> " << href << ": " << again.error();
    EXPECT_EQ(again->href(), href) << testing::PrintToString(input);
    EXPECT_EQ(again->origin(), url->origin()) << testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace tessel
