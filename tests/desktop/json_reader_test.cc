/*
 * Checks the JSON text helpers: escaping in append_json_string, parse_json_value read back through
 * compact_json, refusal of malformed text, and JsonCursor reading unsigned integers 32, 64 and 128
 * bits wide.
 */
#include "desktop/json_reader.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(JsonText, StringsEscapeOnlyWhatJsonRequires) {
  std::string out;
  ASSERT_TRUE(append_json_string(out, std::string("a\"b\\c/\x7f\b\t\n\f\r\x01\x1f é", 17)));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\x7f\\b\\t\\n\\f\\r\\u0001\\u001f é\"");
  std::string bad;
  EXPECT_FALSE(append_json_string(bad, "\xff"));
  EXPECT_FALSE(append_json_string(bad, "\xed\xa0\x80"));  // an encoded surrogate
}

TEST(JsonText, GenericValuesKeepByteOrderAndRoundTrip) {
  // A repeated key keeps its last value, so the object under the first "a" is gone. Keys are
  // written in byte order, which puts "B" and "Z" before lower-case keys.
  Result<nlohmann::json> v =
      parse_json_value(R"( {"b":1,"a":{"z":[true,null],"B":"\u00e9\ud83d\ude00"},"a":2} )");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(compact_json(*v), "{\"a\":2,\"b\":1}");
  Result<nlohmann::json> w = parse_json_value(R"({"z":-1,"Z":18446744073709551615,"m":1.5})");
  ASSERT_TRUE(w.ok());
  // The largest 64-bit unsigned integer and a fraction are written back exactly.
  EXPECT_EQ(compact_json(*w), "{\"Z\":18446744073709551615,\"m\":1.5,\"z\":-1}");
}

TEST(JsonText, MalformedTextFails) {
  const char* cases[] = {"",        "{",           "[1,]",     "{\"a\" 1}", "01",    "1.",
                         "\"\\x\"", "\"\\ud800\"", "\"a\nb\"", "tru",       "{} {}", "[\"\xff\"]"};
  for (const char* text : cases) {
    EXPECT_FALSE(parse_json_value(text).ok()) << text;
  }
  // 200 nested arrays are well formed yet refused, which shows the parser limits nesting depth.
  std::string deep(200, '[');
  EXPECT_FALSE(parse_json_value(deep + std::string(200, ']')).ok());
}

TEST(JsonText, IntegerWidths) {
  struct Case {
    const char* text;
    bool u32_ok, u64_ok, u128_ok;
  };
  // Each width accepts its maximum and refuses one more. Minus signs, fractions, exponents and
  // quoted numbers are refused at every width.
  const Case cases[] = {
      {"4294967295", true, true, true},
      {"4294967296", false, true, true},
      {"18446744073709551616", false, false, true},
      {"340282366920938463463374607431768211455", false, false, true},
      {"340282366920938463463374607431768211456", false, false, false},
      {"-1", false, false, false},
      {"1.0", false, false, false},
      {"1e3", false, false, false},
      {"\"7\"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonCursor(c.text).read_u32("n").ok(), c.u32_ok) << c.text;
    EXPECT_EQ(JsonCursor(c.text).read_u64("n").ok(), c.u64_ok) << c.text;
    EXPECT_EQ(JsonCursor(c.text).read_u128("n").ok(), c.u128_ok) << c.text;
  }
  EXPECT_EQ(u128_to_string(*JsonCursor("340282366920938463463374607431768211455").read_u128("n")),
            "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace tessel
