/*
 * Checks three small helpers. SHA-256 digests come out as lower-case hex, in one call or fed in
 * pieces through Sha256. Wall-clock times become whole Unix seconds, with an injectable Clock.
 * Random version-4 UUIDs are made, parsed from several text forms and formatted back in the
 * canonical one.
 */
#include <chrono>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "desktop/clock.h"
#include "desktop/hashing.h"
#include "desktop/uuid.h"

namespace tessel {
namespace {

TEST(Hashing, KnownDigestsInLowerCaseHex) {
  EXPECT_EQ(hash_sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" and then "bc" must give the same digest as "abc" at once, so splitting input
  // across update calls does not change the result.
  Sha256 pieces;
  pieces.update("a", 1);
  pieces.update("bc", 2);
  EXPECT_EQ(pieces.finish_hex(), hash_sha256_hex("abc"));
  // A 1 MiB input still yields 64 hex characters, that is 32 bytes.
  EXPECT_EQ(hash_sha256_hex(std::string(1 << 20, 'x')).size(), 64u);
}

TEST(Clock, TruncatesAndClampsBeforeTheEpoch) {
  using namespace std::chrono;
  // -1500 ms lies before the epoch and is clamped to 0 instead of wrapping, so adding 60 gives 60.
  WallTime before = WallTime(milliseconds(-1500));
  EXPECT_EQ(unix_seconds(before), 0u);
  EXPECT_EQ(unix_seconds(before) + 60, 60u);
  // The 999 ms past the whole second are dropped, not rounded.
  WallTime t = WallTime(milliseconds(1700000000999));
  EXPECT_EQ(unix_seconds(t), 1700000000u);
  Clock fixed = [] { return WallTime(seconds(42)); };
  EXPECT_EQ(read_unix_seconds(fixed), 42u);
  // Without an argument the real clock is read; the bound only checks that it is later than a
  // fixed value.
  EXPECT_GT(read_unix_seconds(), 1700000000u);
}

TEST(Uuid, NewIdsAreVersionFourLowerCase) {
  // The 13th hex digit must be 4 (the version), and the 17th one of 8, 9, a or b (the variant).
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParsesTheFourTextForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Accepted forms are 32 bare hex digits, the hyphenated form in either case, the hyphenated form
  // in braces, and a urn:uuid: prefix in either case. Each one formats back to the lower-case
  // hyphenated form.
  const char* accepted[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* text : accepted) {
    Result<UuidBytes> r = parse_uuid(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(format_uuid(*r), canonical) << text;
  }
  // Refused forms are empty text, one digit short, a non-hex digit, a wrong separator, braces
  // around the bare form, other brackets, a bare uuid: prefix and a leading blank. Each error
  // starts with "invalid UUID".
  const char* refused[] = {
      "",
      "67e5504410b1426f9247bb680e5fe0c",
      "67e55044-10b1-426f-9247-bb680e5fe0cg",
      "67e55044_10b1-426f-9247-bb680e5fe0c8",
      "{67e5504410b1426f9247bb680e5fe0c8}",
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
      "uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* text : refused) {
    Result<UuidBytes> r = parse_uuid(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().rfind("invalid UUID", 0), 0u) << r.error();
  }
}

}  // namespace
}  // namespace tessel
