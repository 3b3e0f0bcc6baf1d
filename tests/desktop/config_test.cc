/*
 * Checks that validate_config reports the first rule a Config breaks as its error text, and that
 * deserialize_config and serialize_config read and write a Config as JSON. Small helpers build
 * test-environment configs and turn a Status into "ok" or its error text, so each table row
 * compares one string. The validation rows show which text wins when several rules could fail. The
 * JSON rows cover the object form and the array form, and the exact start of each refusal message.
 */
#include "desktop/config.h"

#include <string>

#include <gtest/gtest.h>

#include "desktop/build_settings.h"

namespace tessel {
namespace {

// Copies of the build's environment names, so rows can append a blank to them or pass them where a
// std::string is wanted.
const std::string kTest(kTestEnvironment);
const std::string kProd(kProductionEnvironment);

// localHarness defaults to false, so only rows about local mode pass true.
Config test_config(std::string web, std::string api, bool local = false) {
  return Config{kTest, std::move(web), std::move(api), local};
}

// A passing Status becomes "ok", so valid and failing rows share one column of expected strings.
std::string validation_text(const Config& config) {
  Status s = validate_config(config);
  return s ? "ok" : s.error();
}

// Where several rules could fail, the row name says which text wins. An unknown environment beats
// two unparsable URLs. A parse error in apiUrl (port 99999) beats the HTTPS rule that the http
// webOrigin would also break. The environment must match exactly: an upper-case letter or a
// trailing blank gives "Environnement inconnu".
TEST(ConfigValidation, ChecksInOrder) {
  // A live domain is matched only at a dot boundary: "app." + live and the bare live domain are
  // refused in test, while "x" + live passes.
  const std::string live(live_web_domain());
  // Production rows use prod_origin for both URLs. Production needs both to equal it exactly, with
  // no trailing slash and no local mode, and each mismatch gives "Configuration Desktop invalide".
  // A live subdomain in production gets past the live-domain check and fails here instead.
  const std::string prod_origin(production_web_origin());
  struct Case {
    const char* what;
    Config config;
    std::string expected;
  };
  const Case cases[] = {
      {"valid test", test_config("https://web.example", "https://api.example/base/"), "ok"},
      {"valid production", Config{kProd, prod_origin, prod_origin, false}, "ok"},
      {"capitalised environment", Config{"Novatrail-desktop", prod_origin, prod_origin, false},
       "Environnement inconnu"},
      {"environment with a blank", Config{kProd + " ", prod_origin, prod_origin, false},
       "Environnement inconnu"},
      {"unknown environment beats bad URLs", Config{"x", "nope", "nope", false},
       "Environnement inconnu"},
      {"webOrigin does not parse", test_config("web.example", "https://api.example"),
       "relative URL without a base"},
      {"apiUrl parse error beats a later webOrigin check",
       test_config("http://web.example", "https://api.example:99999"), "invalid port number"},
      {"live subdomain in test", test_config("https://app." + live, "https://api.example"),
       "Origine live interdite"},
      {"live domain itself as apiUrl in test",
       test_config("https://web.example", "https://" + live), "Origine live interdite"},
      {"letters before the domain without a dot pass",
       test_config("https://x" + live, "https://api.example"), "ok"},
      {"http without local mode", test_config("http://127.0.0.1:5173", "https://api.example"),
       "HTTPS requis"},
      {"http on 127.0.0.1 in local mode, any port",
       test_config("http://127.0.0.1:5173", "http://127.0.0.1:9/api", true), "ok"},
      {"http localhost in local mode",
       test_config("http://localhost:5173", "https://a.example", true), "HTTPS requis"},
      {"other loopback in local mode", test_config("http://127.0.0.2", "https://a.example", true),
       "HTTPS requis"},
      {"hex IPv4 written back as 127.0.0.1 is admitted for apiUrl",
       test_config("http://127.0.0.1", "http://0x7f.0.0.1/", true), "ok"},
      {"user name", test_config("https://user@web.example", "https://api.example"), "URL invalide"},
      {"bare question mark", test_config("https://web.example?", "https://api.example"),
       "URL invalide"},
      {"empty fragment on apiUrl", test_config("https://web.example", "https://api.example#"),
       "URL invalide"},
      {"webOrigin failure reported first when both fail",
       test_config("http://web.example", "https://u@api.example"), "HTTPS requis"},
      {"production origin with a slash", Config{kProd, prod_origin, prod_origin + "/", false},
       "Configuration Desktop invalide"},
      {"production with local mode", Config{kProd, prod_origin, prod_origin, true},
       "Configuration Desktop invalide"},
      {"production live subdomain fails later",
       Config{kProd, "https://app." + live, prod_origin, false}, "Configuration Desktop invalide"},
      {"trailing slash", test_config("https://web.example/", "https://api.example"),
       "Origine exacte requise"},
      {"default port written out", test_config("https://web.example:443", "https://api.example"),
       "Origine exacte requise"},
      {"upper-case host", test_config("https://Web.example", "https://api.example"),
       "Origine exacte requise"},
      {"other port kept", test_config("https://web.example:8443", "https://api.example"), "ok"},
  };
  for (const Case& c : cases) {
    // The row name is printed on failure, so a broken row can be found without counting.
    EXPECT_EQ(validation_text(c.config), c.expected) << c.what;
  }
}

// Either form fills the same fields. One is an object with keys in any order, extra keys ignored
// (even nested ones) and localHarness optional. The other is an array of three or four items in
// field order.
TEST(ConfigJson, ReadsBothForms) {
  struct Case {
    const char* text;
    bool ok;
    bool local;
  };
  const Case cases[] = {
      {R"({"environment":"e","webOrigin":"w","apiUrl":"a"})", true, false},
      {R"({"environment":"e","webOrigin":"w","apiUrl":"a","localHarness":true})", true, true},
      {R"( {"apiUrl":"a","extra":{"x":[1,2,null]},"webOrigin":"w","environment":"e"} )", true,
       false},
      {R"(["e","w","a"])", true, false},
      {R"(["e","w","a",true])", true, true},
  };
  for (const Case& c : cases) {
    Result<Config> r = deserialize_config(c.text);
    // ASSERT stops the row before r-> is used on a failed result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->environment, "e");
    EXPECT_EQ(r->webOrigin, "w");
    EXPECT_EQ(r->apiUrl, "a");
    EXPECT_EQ(r->localHarness, c.local) << c.text;
  }
}

// localHarness may be absent but not null, a repeated key is refused, and text after a complete
// value is refused. The array form accepts three or four items, yet its length message names four.
TEST(ConfigJson, RefusalsNameTheKeyOrTheRecord) {
  struct Case {
    const char* text;
    const char* error_start;
  };
  const Case cases[] = {
      {R"({"environment":"e","webOrigin":"w","apiUrl":"a","localHarness":null})",
       "invalid type: null, expected a boolean for `localHarness`"},
      {R"({"environment":1,"webOrigin":"w","apiUrl":"a"})",
       "invalid type: integer `1`, expected a string for `environment`"},
      {R"({"environment":"e","environment":"f","webOrigin":"w","apiUrl":"a"})",
       "duplicate field `environment`"},
      {R"({"environment":"e"})", "missing field `webOrigin`"},
      {R"({"webOrigin":"w","apiUrl":"a"})", "missing field `environment`"},
      {R"({"environment":"e","webOrigin":"w","apiUrl":"a","x":[1,})", "expected value"},
      {R"(["e","w"])", "invalid length 2, expected struct Config with 4 elements"},
      {R"(["e","w","a",false,1])", "trailing characters"},
      {R"("config")", "invalid type: string \"config\", expected struct Config"},
      {R"({"environment":"e","webOrigin":"w","apiUrl":"a"} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"({"environment":"e","webOrigin":"w")", "EOF while parsing an object"},
  };
  for (const Case& c : cases) {
    Result<Config> r = deserialize_config(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind with start 0 can match only at position 0, so this is a prefix test and the position
    // text after it is free to vary.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.text << " gave: " << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// The written object keeps the order environment, webOrigin, apiUrl, localHarness, and writes
// localHarness even when it is false.
TEST(ConfigJson, WritesAllKeysInOrderAndReadsParsedValues) {
  Config config{kTest, "https://w.example", "https://a.example", false};
  EXPECT_EQ(serialize_config(config).dump(2),
            "{\n  \"environment\": \"novatrail-tessel-test\",\n  \"webOrigin\": "
            "\"https://w.example\",\n  \"apiUrl\": \"https://a.example\",\n  \"localHarness\": "
            "false\n}");
  // The round trip goes through a parsed nlohmann::json value, the overload that takes a value
  // rather than text.
  Result<Config> back = deserialize_config(nlohmann::json::parse(serialize_config(config).dump()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, config);
  // A value that is neither an object nor an array, here the number 42, is refused.
  EXPECT_FALSE(deserialize_config(nlohmann::json(42)).ok());
}

}  // namespace
}  // namespace tessel
