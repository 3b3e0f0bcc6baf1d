// The stored text of Transfer and Media, the strict reader and
// the generic values of the snapshot.
#include "engine/records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessel {
namespace {

// Fixed ids let the expected texts below be spelled out literally.
constexpr char kMediaId[] = "6f1c2a9e-4b7d-4c3a-9e2f-0a1b2c3d4e5f";
constexpr char kTransferId[] = "0b5e9d2c-1a3f-4e6b-8c7d-9f0a1b2c3d4e";
constexpr char kManifestId[] = "c3d4e5f6-a7b8-49c0-8d1e-2f3a4b5c6d7e";

// Sets only the fields without a default, so sha256 writes as null, the flags as false and the
// times as 0, exactly as in kSampleMediaText.
Media sample_media() {
  Media media;
  media.id = kMediaId;
  media.name = "DCIM/CLIP0001.MP4";
  media.size = 1048576;
  media.source = "/media/card/DCIM/CLIP0001.MP4";
  media.modified = 1700000000123ULL;
  return media;
}

// The exact compact text of sample_media with keys in declaration order. The tests compare whole
// strings, so any change to spacing or order fails them.
const std::string kSampleMediaText =
    std::string("{\"id\":\"") + kMediaId +
    "\",\"name\":\"DCIM/CLIP0001.MP4\",\"size\":1048576,\"source\":\"/media/card/DCIM/"
    "CLIP0001.MP4\",\"modified\":1700000000123,\"sha256\":null,\"copied\":false,"
    "\"verified\":false,\"copyMs\":0,\"verifyMs\":0}";

// Leaves flightId, completedAt and cleanupReceipt empty, so they write as null.
Transfer sample_transfer() {
  Transfer t;
  t.id = kTransferId;
  t.manifestRequestId = kManifestId;
  t.status = "preparing";
  t.files = {sample_media()};
  t.totalBytes = 1048576;
  t.createdAt = 1700000000;
  return t;
}

// Embeds kSampleMediaText, so a change to either layout breaks both expected texts.
const std::string kSampleTransferText =
    std::string("{\"id\":\"") + kTransferId + "\",\"flightId\":null,\"manifestRequestId\":\"" +
    kManifestId + "\",\"status\":\"preparing\",\"files\":[" + kSampleMediaText +
    "],\"totalBytes\":1048576,\"doneBytes\":0,\"copiedBytes\":0,\"uploadedBytes\":0,"
    "\"error\":\"\",\"retryAt\":0,\"attempts\":0,\"createdAt\":1700000000,\"completedAt\":null,"
    "\"cacheCleaned\":false,\"cleanupReceipt\":null,\"cleanupRetryAt\":0,"
    "\"sourceRemovable\":false,\"sourceMediaDeleted\":false,\"sourceMediaDeletedCount\":0}";

// A transfer with every field away from its default.
Transfer full_transfer() {
  // Each field below moves away from its default, so a field dropped or swapped by writing or
  // reading shows up in the round-trip comparisons.
  Transfer t = sample_transfer();
  t.flightId = "a1b2c3d4-e5f6-4789-8abc-def012345678";
  t.status = "completed";
  Media second = sample_media();
  second.id = "11111111-2222-4333-8444-555555555555";
  // The embedded quotes make the name need escaping.
  second.name = "DCIM/PHOTO \"1\".JPG";
  second.size = 42;
  second.sha256 = std::string(64, 'a');
  second.copied = true;
  second.verified = true;
  second.copyMs = 12;
  second.verifyMs = 7;
  second.modified = 1700000000456ULL;
  t.files.push_back(second);
  // 1048576 + 42 = 1048618, the doneBytes value that AllTenKeysWithAValueForAbsenceMayBeMissing
  // looks for.
  t.totalBytes = 1048576 + 42;
  t.doneBytes = t.totalBytes;
  t.copiedBytes = t.totalBytes;
  t.uploadedBytes = t.totalBytes;
  t.error = "source: Support absent : x";
  t.retryAt = 1700000123;
  // The largest u32, and cleanupRetryAt below holds the largest u64, so both limits are written
  // and read back.
  t.attempts = 4294967295u;
  t.completedAt = 1700000999;
  t.cacheCleaned = true;
  // Keys are written out of byte order, with "safeToClean" before "a", so EmptyFilesAndFullValues
  // can show the receipt comes out sorted.
  t.cleanupReceipt = nlohmann::json::parse(
      R"({"safeToClean":true,"files":[{"uploadRequestId":"x","size":1,"sha256":"y"}],"a":-1.5})");
  t.cleanupRetryAt = 18446744073709551615ULL;
  t.sourceRemovable = true;
  t.sourceMediaDeleted = true;
  t.sourceMediaDeletedCount = 2;
  return t;
}

// full_transfer with a medium time beyond 64 bits (the generic JSON parser of
// the helpers below cannot carry it, so they use full_transfer).
Transfer huge_transfer() {
  Transfer t = full_transfer();
  // All 128 bits set: more than a 64-bit generic JSON number can hold.
  t.files[1].modified = ~static_cast<uint128_t>(0);
  return t;
}

// The whole record text with `key` (a top-level key) removed.
std::string without_keys(const std::string& text, const std::vector<std::string>& keys) {
  // ordered_json keeps insertion order, so the output differs from the input only by the removed
  // keys. Erasing an absent key changes nothing.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text);
  for (const std::string& key : keys) value.erase(key);
  return value.dump();
}

// Replaces the value in place, or appends the key at the end if absent. raw is parsed as JSON, so
// "null" becomes null and "\"1\"" a string.
std::string with_value(const std::string& text, const std::string& key, const std::string& raw) {
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text);
  value[key] = nlohmann::ordered_json::parse(raw);
  return value.dump();
}

// Uses EXPECT instead of ASSERT so it can return a value. On failure it returns "", which makes
// the callers' find checks fail too.
std::string must_serialize(const Transfer& t) {
  Result<std::string> text = serialize_transfer(t);
  EXPECT_TRUE(text.ok()) << text.error();
  return text.ok() ? *text : "";
}

// Reads `text` and expects a failure whose text contains `needle`.
void expect_read_failure(const std::string& text, const std::string& needle) {
  Result<Transfer> t = deserialize_transfer(text);
  // In a void helper, ASSERT returns only from the helper, so the caller's loop goes on to the
  // next key.
  ASSERT_FALSE(t.ok()) << text;
  EXPECT_NE(t.error().find(needle), std::string::npos)
      << "error: " << t.error() << "\nexpected to contain: " << needle;
}

// -------------------------------------------------------------------------
// Writing

TEST(RecordsWrite, MediaTextHasEveryKeyInDeclarationOrder) {
  Result<std::string> text = serialize_media(sample_media());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, kSampleMediaText);
}

TEST(RecordsWrite, TransferTextIsCompactWithEveryKeyInDeclarationOrder) {
  EXPECT_EQ(must_serialize(sample_transfer()), kSampleTransferText);
}

TEST(RecordsWrite, EmptyFilesAndFullValues) {
  Transfer t = sample_transfer();
  t.files.clear();
  // An empty list is written as [] directly followed by the next key.
  EXPECT_NE(must_serialize(t).find("\"files\":[],\"totalBytes\""), std::string::npos);

  std::string full = must_serialize(huge_transfer());
  // The 128-bit value is written in full decimal, not as a float.
  EXPECT_NE(full.find("\"modified\":340282366920938463463374607431768211455,"), std::string::npos);
  EXPECT_NE(full.find("\"attempts\":4294967295,"), std::string::npos);
  EXPECT_NE(full.find("\"cleanupRetryAt\":18446744073709551615,"), std::string::npos);
  EXPECT_NE(full.find("\"completedAt\":1700000999,"), std::string::npos);
  // The receipt as its compact generic text: keys in byte order.
  EXPECT_NE(full.find("\"cleanupReceipt\":{\"a\":-1.5,\"files\":[{\"sha256\":\"y\",\"size\":1,"
                      "\"uploadRequestId\":\"x\"}],\"safeToClean\":true},"),
            std::string::npos);
  EXPECT_NE(full.find("\"sha256\":\"" + std::string(64, 'a') + "\",\"copied\":true,"),
            std::string::npos);
  // Finds no space anywhere after the receipt key, so the receipt and the rest of the record are
  // compact.
  EXPECT_EQ(full.find(' ', full.find("\"cleanupReceipt\"")), std::string::npos);
}

TEST(RecordsWrite, StringsEscapeOnlyWhatJsonRequires) {
  Transfer t = sample_transfer();
  // The length 23 is given because the text holds a \x00 that would otherwise end it. é takes 2
  // bytes and 😀 takes 4.
  t.error = std::string("q\"b\\s/d\x7f\b\t\n\f\r\x01\x1f\x00 é😀", 23);
  std::string text = must_serialize(t);
  EXPECT_NE(text.find("\"error\":\"q\\\"b\\\\s/d\x7f\\b\\t\\n\\f\\r\\u0001\\u001f\\u0000 é😀\""),
            std::string::npos)
      << text;
  Result<Transfer> back = deserialize_transfer(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->error, t.error);
}

TEST(RecordsWrite, SourceThatIsNotUnicodeCannotBeWritten) {
  Media media = sample_media();
  media.source = "/media/card/\xed\xa0\x80.MP4";  // an encoded lone surrogate
  Result<std::string> text = serialize_media(media);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
  Transfer t = sample_transfer();
  t.files.push_back(media);
  Result<std::string> whole = serialize_transfer(t);
  ASSERT_FALSE(whole.ok());
  // The same message comes out when the bad medium sits inside a transfer.
  EXPECT_EQ(whole.error(), "path contains invalid UTF-8 characters");

  // The byte \xff can never occur in UTF-8.
  media.source = "/media/card/\xff.MP4";
  EXPECT_EQ(serialize_media(media).error(), "path contains invalid UTF-8 characters");
}

TEST(RecordsWrite, WrittenReadWrittenAgainIsTheSameText) {
  // Write, read, compare and write again. Equal records and identical text show that writing and
  // reading lose nothing, including the 128-bit time.
  for (const Transfer& t : {sample_transfer(), full_transfer(), huge_transfer()}) {
    std::string first = must_serialize(t);
    Result<Transfer> back = deserialize_transfer(first);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(must_serialize(*back), first);
  }
}

// -------------------------------------------------------------------------
// Reading: object form

TEST(RecordsRead, AllTenKeysWithAValueForAbsenceMayBeMissing) {
  const std::vector<std::string> optional_keys = {"flightId",           "copiedBytes",
                                                  "uploadedBytes",      "completedAt",
                                                  "cacheCleaned",       "cleanupReceipt",
                                                  "cleanupRetryAt",     "sourceRemovable",
                                                  "sourceMediaDeleted", "sourceMediaDeletedCount"};
  // Starts from full_transfer, so every value seen after the read comes from the key's absence and
  // not from the original record.
  std::string text = without_keys(must_serialize(full_transfer()), optional_keys);
  Result<Transfer> t = deserialize_transfer(text);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_FALSE(t->flightId);
  EXPECT_EQ(t->copiedBytes, 0u);
  EXPECT_EQ(t->uploadedBytes, 0u);
  EXPECT_FALSE(t->completedAt);
  EXPECT_FALSE(t->cacheCleaned);
  EXPECT_FALSE(t->cleanupReceipt);
  EXPECT_EQ(t->cleanupRetryAt, 0u);
  EXPECT_FALSE(t->sourceRemovable);
  EXPECT_FALSE(t->sourceMediaDeleted);
  EXPECT_EQ(t->sourceMediaDeletedCount, 0u);
  // The next write adds them with those values, in their positions.
  std::string again = must_serialize(*t);
  // The restored keys reappear at their declared positions, for example flightId between id and
  // manifestRequestId.
  EXPECT_NE(again.find("\"id\":\"0b5e9d2c-1a3f-4e6b-8c7d-9f0a1b2c3d4e\",\"flightId\":null,"
                       "\"manifestRequestId\""),
            std::string::npos);
  EXPECT_NE(again.find("\"doneBytes\":1048618,\"copiedBytes\":0,\"uploadedBytes\":0,\"error\""),
            std::string::npos);
  EXPECT_NE(again.find("\"completedAt\":null,\"cacheCleaned\":false,\"cleanupReceipt\":null,"
                       "\"cleanupRetryAt\":0,\"sourceRemovable\":false,\"sourceMediaDeleted\":"
                       "false,\"sourceMediaDeletedCount\":0}"),
            std::string::npos);
}

TEST(RecordsRead, MissingKeyWithoutValueForAbsenceIsNamed) {
  const std::string text = must_serialize(sample_transfer());
  // Each of these keys, removed alone, must make the read fail with its name.
  const std::vector<std::string> required = {"id",         "manifestRequestId", "status", "files",
                                             "totalBytes", "doneBytes",         "error",  "retryAt",
                                             "attempts",   "createdAt"};
  for (const std::string& key : required) {
    SCOPED_TRACE(key);
    expect_read_failure(without_keys(text, {key}), "missing field `" + key + "`");
  }
  // The first missing one in declaration order is the one named.
  expect_read_failure(without_keys(text, {"attempts", "error"}), "missing field `error`");
  expect_read_failure(without_keys(text, {"createdAt", "id"}), "missing field `id`");
}

TEST(RecordsRead, MediaKeys) {
  // Replaces files with the single sample medium minus the given keys.
  auto media_text = [](const std::vector<std::string>& drop) {
    nlohmann::ordered_json media = nlohmann::ordered_json::parse(kSampleMediaText);
    for (const std::string& key : drop) media.erase(key);
    nlohmann::ordered_json t = nlohmann::ordered_json::parse(kSampleTransferText);
    t["files"] = nlohmann::ordered_json::array({media});
    return t.dump();
  };
  // In a medium only these three keys may be absent.
  Result<Transfer> t = deserialize_transfer(media_text({"sha256", "copyMs", "verifyMs"}));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_FALSE(t->files[0].sha256);
  EXPECT_EQ(t->files[0].copyMs, 0u);
  for (const char* key : {"id", "name", "size", "source", "modified", "copied", "verified"}) {
    SCOPED_TRACE(key);
    expect_read_failure(media_text({key}), std::string("missing field `") + key + "`");
  }
}

TEST(RecordsRead, UndeclaredKeysAreSkippedAndDroppedAtTheNextWrite) {
  std::string text = kSampleTransferText;
  // Inserted just after the opening brace. The undeclared values cover objects, arrays, strings
  // with escapes and null, and all must be skipped whole.
  text.insert(1, R"("extra":{"a":[1,{"b":null}],"c":"\u00e9"},"more":[true,[],{}],"none":null,)");
  // An undeclared key inside a medium, and a key differing only by case.
  size_t media_at = text.find("{\"id\":\"6f1c");
  // "ID" and "copied " (trailing space) match no declared key exactly, so they are skipped and the
  // medium's real id and copied are read.
  text.insert(media_at + 1, R"("ID":"other","copied ":1,)");
  Result<Transfer> t = deserialize_transfer(text);
  ASSERT_TRUE(t.ok()) << t.error();
  // The read record and its rewrite equal the sample, so nothing undeclared survives.
  EXPECT_EQ(*t, sample_transfer());
  EXPECT_EQ(must_serialize(*t), kSampleTransferText);
}

TEST(RecordsRead, KeysInAnyOrder) {
  // Rebuilds an object with its keys in reverse insertion order.
  auto reverse = [](const nlohmann::ordered_json& object) {
    std::vector<std::pair<std::string, nlohmann::ordered_json>> items;
    for (const auto& item : object.items()) items.emplace_back(item.key(), item.value());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = items.rbegin(); it != items.rend(); ++it) out[it->first] = it->second;
    return out;
  };
  nlohmann::ordered_json reversed = reverse(nlohmann::ordered_json::parse(kSampleTransferText));
  reversed["files"][0] = reverse(reversed["files"][0]);
  // Checks the reversal took effect before testing the read.
  ASSERT_TRUE(reversed.dump().starts_with("{\"sourceMediaDeletedCount\":0,"));
  Result<Transfer> t = deserialize_transfer(reversed.dump());
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(must_serialize(*t), kSampleTransferText);
  // A key that only begins like a declared one is another key.
  std::string prefix = kSampleTransferText;
  // "idx" and "i" are both prefixes of "id" but must be skipped as other keys.
  prefix.insert(1, "\"idx\":1,\"i\":2,");
  Result<Transfer> p = deserialize_transfer(prefix);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(must_serialize(*p), kSampleTransferText);
}

TEST(RecordsRead, KeysAreMatchedAfterTheirEscapesAreResolved) {
  std::string text = kSampleTransferText;
  // 8 is the length of "\"status\"". The escaped spelling must resolve to the same key.
  text.replace(text.find("\"status\""), 8, "\"st\\u0061tus\"");
  Result<Transfer> t = deserialize_transfer(text);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->status, "preparing");
}

TEST(RecordsRead, RepeatedDeclaredKeyIsRefused) {
  std::string text = kSampleTransferText;
  // This copy comes before the one already in the text, so the later one is the duplicate.
  text.insert(1, "\"flightId\":null,");
  expect_read_failure(text, "duplicate field `flightId`");
  // Even when the second occurrence is written with an escape.
  std::string escaped = kSampleTransferText;
  // The escaped key resolves to flightId, as the expected error shows.
  escaped.insert(1, "\"flight\\u0049d\":null,");
  expect_read_failure(escaped, "duplicate field `flightId`");

  std::string media = kSampleTransferText;
  size_t copied = media.find("\"copied\":false");
  // Inserted just before the medium's own "copied".
  media.insert(copied, "\"copied\":true,");
  expect_read_failure(media, "duplicate field `copied`");
}

TEST(RecordsRead, NullOnlyForTheFourOptionalFields) {
  std::string base = must_serialize(full_transfer());
  // The fourth optional field, a medium's sha256, is covered by the sample read below.
  for (const char* key : {"flightId", "completedAt", "cleanupReceipt"}) {
    Result<Transfer> t = deserialize_transfer(with_value(base, key, "null"));
    ASSERT_TRUE(t.ok()) << key << ": " << t.error();
  }
  Result<Transfer> t = deserialize_transfer(with_value(base, "flightId", "null"));
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->flightId);
  EXPECT_NE(must_serialize(*t).find("\"flightId\":null,"), std::string::npos);

  // A medium's sha256 null reads as none.
  Result<Transfer> sample = deserialize_transfer(kSampleTransferText);
  ASSERT_TRUE(sample.ok());
  EXPECT_FALSE(sample->files[0].sha256);

  // Every other key refuses null. Each refusal is checked twice: for the type message and for the
  // key named in backticks.
  for (const char* key :
       {"id", "manifestRequestId", "status", "files", "totalBytes", "doneBytes", "copiedBytes",
        "uploadedBytes", "error", "retryAt", "attempts", "createdAt", "cacheCleaned",
        "cleanupRetryAt", "sourceRemovable", "sourceMediaDeleted", "sourceMediaDeletedCount"}) {
    SCOPED_TRACE(key);
    expect_read_failure(with_value(base, key, "null"), std::string("invalid type: null, expected"));
    expect_read_failure(with_value(base, key, "null"),
                        key == std::string("files") ? "`files`" : "`" + std::string(key) + "`");
  }
}

TEST(RecordsRead, ValueTypesAreChecked) {
  const std::string base = kSampleTransferText;
  struct Case {
    const char* key;
    const char* raw;
    const char* needle;
  };
  // 4294967296 is one more than the largest u32. 1.0 and 1e3 are refused although integral, and
  // quoted numbers and booleans are not converted.
  const Case cases[] = {
      {"attempts", "4294967296", "expected u32 for `attempts`"},
      {"attempts", "-1", "for `attempts`"},
      {"totalBytes", "1.0", "floating point"},
      {"totalBytes", "1e3", "for `totalBytes`"},
      {"createdAt", "\"1\"", "expected an unsigned integer for `createdAt`"},
      {"cacheCleaned", "1", "expected a boolean for `cacheCleaned`"},
      {"sourceRemovable", "\"true\"", "for `sourceRemovable`"},
      {"status", "1", "expected a string for `status`"},
      {"flightId", "7", "for `flightId`"},
      {"files", "{}", "for `files`"},
      {"files", "\"\"", "for `files`"},
      {"error", "[]", "for `error`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.raw);
    expect_read_failure(with_value(base, c.key, c.raw), c.needle);
  }
  // (Written into the text directly: the generic parser would make a float of it.)
  std::string over = base;
  // 11 is the length of "\"retryAt\":0". The new value is one more than the largest u64.
  over.replace(over.find("\"retryAt\":0"), 11, "\"retryAt\":18446744073709551616");
  expect_read_failure(over, "expected u64 for `retryAt`");
  // What fits is accepted, whatever the receipt holds.
  EXPECT_TRUE(deserialize_transfer(with_value(base, "attempts", "4294967295")).ok());
  EXPECT_TRUE(deserialize_transfer(with_value(base, "retryAt", "18446744073709551615")).ok());
  // Any JSON value is accepted as a receipt. The comparison uses nlohmann::json, whose objects
  // sort keys, so {"b":1,"a":2} compares by content.
  for (const char* receipt : {"1", "\"text\"", "[1,2]", "{\"b\":1,\"a\":2}", "true", "-3.5"}) {
    Result<Transfer> t = deserialize_transfer(with_value(base, "cleanupReceipt", receipt));
    ASSERT_TRUE(t.ok()) << receipt << ": " << t.error();
    ASSERT_TRUE(t->cleanupReceipt);
    EXPECT_EQ(*t->cleanupReceipt, nlohmann::json::parse(receipt));
  }
  // An empty files array reads fine: the reader checks form only.
  Result<Transfer> empty = deserialize_transfer(with_value(base, "files", "[]"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->files.empty());
}

TEST(RecordsRead, ModifiedHoldsOneHundredTwentyEightBits) {
  std::string text = kSampleTransferText;
  const std::string max = "340282366920938463463374607431768211455";
  // 13 is the length of the sample time. The largest 128-bit value reads, and it writes back as
  // the same text.
  text.replace(text.find("1700000000123"), 13, max);
  Result<Transfer> t = deserialize_transfer(text);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->files[0].modified, ~static_cast<uint128_t>(0));
  EXPECT_EQ(must_serialize(*t), text);

  std::string over = kSampleTransferText;
  // One more than the largest 128-bit value must fail.
  over.replace(over.find("1700000000123"), 13, "340282366920938463463374607431768211456");
  expect_read_failure(over, "for `modified`");
}

TEST(RecordsRead, WhitespaceOnlyAroundTheRecord) {
  // Spaces, tabs, CR and LF are allowed before and after the record.
  Result<Transfer> t = deserialize_transfer(" \t\r\n" + kSampleTransferText + "\n \t\r");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(*t, sample_transfer());
  expect_read_failure(kSampleTransferText + " x", "trailing characters");
  expect_read_failure(kSampleTransferText + "{}", "trailing characters");
  // A form feed is not JSON whitespace. The empty needle matches any message, so only the failure
  // itself is checked.
  expect_read_failure("\f" + kSampleTransferText, "");
  expect_read_failure("", "EOF");
  expect_read_failure("   ", "EOF");
  // A valid JSON value of the wrong kind is named with its type.
  expect_read_failure("\"text\"", "invalid type: string \"text\", expected struct Transfer");
  expect_read_failure("42", "invalid type: integer `42`, expected struct Transfer");
  expect_read_failure("null", "invalid type: null");
  // Whitespace between tokens inside the record is JSON and accepted.
  nlohmann::ordered_json pretty = nlohmann::ordered_json::parse(kSampleTransferText);
  // dump(2) adds newlines and indentation between all tokens.
  Result<Transfer> spaced = deserialize_transfer(pretty.dump(2));
  ASSERT_TRUE(spaced.ok()) << spaced.error();
  EXPECT_EQ(must_serialize(*spaced), kSampleTransferText);
}

TEST(RecordsRead, MalformedTextFails) {
  const std::string text = kSampleTransferText;
  // Both the missing last brace and a cut at 40 characters end the text inside the record.
  expect_read_failure(text.substr(0, text.size() - 1), "EOF");
  expect_read_failure(text.substr(0, 40), "EOF");
  std::string no_comma = text;
  // Removes the comma just before "status".
  no_comma.erase(no_comma.find(",\"status\""), 1);
  expect_read_failure(no_comma, "expected `,` or `}`");
  std::string trailing_comma = text;
  // With a comma before the closing brace, the reader expects another key.
  trailing_comma.insert(trailing_comma.size() - 1, ",");
  expect_read_failure(trailing_comma, "key must be a string");
  std::string bad_list = text;
  // Leaves a trailing comma inside the files array. Only the failure is checked.
  bad_list.replace(bad_list.find("}],\"totalBytes\""), 2, "},]");
  EXPECT_FALSE(deserialize_transfer(bad_list).ok());
}

// -------------------------------------------------------------------------
// Reading: array form

std::string array_text(const Transfer& t, size_t elements) {
  nlohmann::ordered_json object = nlohmann::ordered_json::parse(must_serialize(t));
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (auto& [key, value] : object.items()) {
    if (array.size() == elements) break;
    array.push_back(value);
  }
  while (array.size() < elements) array.push_back(0);
  return array.dump();
}

TEST(RecordsReadArray, ThirteenElementsAreEnough) {
  Transfer full = full_transfer();
  // The 13th position is createdAt, the last required one. The seven after it take their absence
  // values, and the media stay objects inside the array form.
  Result<Transfer> t = deserialize_transfer(array_text(full, 13));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->createdAt, full.createdAt);
  EXPECT_EQ(t->attempts, full.attempts);
  EXPECT_EQ(t->files, full.files);
  EXPECT_FALSE(t->completedAt);
  EXPECT_FALSE(t->cacheCleaned);
  EXPECT_FALSE(t->cleanupReceipt);
  EXPECT_EQ(t->cleanupRetryAt, 0u);
  EXPECT_FALSE(t->sourceRemovable);
  EXPECT_FALSE(t->sourceMediaDeleted);
  EXPECT_EQ(t->sourceMediaDeletedCount, 0u);

  Result<Transfer> all = deserialize_transfer(array_text(full, 20));
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, full);
}

TEST(RecordsReadArray, LengthIsChecked) {
  // 12 elements stop before createdAt, so the length error names the full 20.
  expect_read_failure(array_text(full_transfer(), 12),
                      "invalid length 12, expected struct Transfer with 20 elements");
  expect_read_failure(array_text(full_transfer(), 21), "trailing characters");
  expect_read_failure("[]", "invalid length 0");
  // The error names the first missing position without a value for absence:
  // positions 7 and 8 have one, position 9 (error) does not; nor does 2 after 1.
  expect_read_failure(array_text(full_transfer(), 7), "invalid length 9");
  expect_read_failure(array_text(full_transfer(), 1), "invalid length 2");
}

TEST(RecordsReadArray, MediaArrays) {
  auto transfer_with_media = [](const std::string& media) {
    nlohmann::ordered_json t = nlohmann::ordered_json::parse(kSampleTransferText);
    t["files"] = nlohmann::ordered_json::array({nlohmann::ordered_json::parse(media)});
    return t.dump();
  };
  // Eight elements reach copied and verified. copyMs and verifyMs take 0.
  std::string eight = std::string("[\"") + kMediaId + "\",\"a.MP4\",3,\"/card/a.MP4\",5,\"" +
                      std::string(64, 'b') + "\",true,false]";
  Result<Transfer> t = deserialize_transfer(transfer_with_media(eight));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->files[0].name, "a.MP4");
  EXPECT_EQ(t->files[0].sha256, std::string(64, 'b'));
  EXPECT_TRUE(t->files[0].copied);
  EXPECT_EQ(t->files[0].copyMs, 0u);
  EXPECT_EQ(t->files[0].verifyMs, 0u);

  // Without verified, the read fails and names the medium's full length of 10.
  std::string seven = std::string("[\"") + kMediaId + "\",\"a.MP4\",3,\"/card/a.MP4\",5,null,true]";
  expect_read_failure(transfer_with_media(seven),
                      "invalid length 7, expected struct Media with 10 elements");
  // The array form requires sha256 (position 5).
  std::string five = std::string("[\"") + kMediaId + "\",\"a.MP4\",3,\"/card/a.MP4\",5]";
  expect_read_failure(transfer_with_media(five), "invalid length 5, expected struct Media");
  // An 11th element is left over after the medium's 10 positions.
  std::string eleven =
      std::string("[\"") + kMediaId + "\",\"a.MP4\",3,\"/card/a.MP4\",5,null,true,false,1,2,3]";
  expect_read_failure(transfer_with_media(eleven), "trailing characters");
  std::string ten =
      std::string("[\"") + kMediaId + "\",\"a.MP4\",3,\"/card/a.MP4\",5,null,true,false,1,2]";
  Result<Transfer> full = deserialize_transfer(transfer_with_media(ten));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->files[0].copyMs, 1u);
  EXPECT_EQ(full->files[0].verifyMs, 2u);
  // Written back, the medium is an object again.
  EXPECT_NE(must_serialize(*full).find("\"copyMs\":1,\"verifyMs\":2}"), std::string::npos);
}

// -------------------------------------------------------------------------
// Generic values

TEST(RecordsValue, KeysInByteOrder) {
  // Converts to nlohmann::json, whose object keys are kept sorted, so the compact text lists keys
  // in byte order at every level.
  Result<nlohmann::json> value = convert_transfer_to_value(sample_transfer());
  ASSERT_TRUE(value.ok()) << value.error();
  std::string text = compact_json(*value);
  const std::string expected =
      std::string(
          "{\"attempts\":0,\"cacheCleaned\":false,\"cleanupReceipt\":null,"
          "\"cleanupRetryAt\":0,\"completedAt\":null,\"copiedBytes\":0,"
          "\"createdAt\":1700000000,\"doneBytes\":0,\"error\":\"\",\"files\":[{"
          "\"copied\":false,\"copyMs\":0,\"id\":\"") +
      kMediaId +
      "\",\"modified\":1700000000123,\"name\":\"DCIM/CLIP0001.MP4\",\"sha256\":null,"
      "\"size\":1048576,\"source\":\"/media/card/DCIM/CLIP0001.MP4\",\"verified\":false,"
      "\"verifyMs\":0}],\"flightId\":null,\"id\":\"" +
      kTransferId + "\",\"manifestRequestId\":\"" + kManifestId +
      "\",\"retryAt\":0,\"sourceMediaDeleted\":false,\"sourceMediaDeletedCount\":0,"
      "\"sourceRemovable\":false,\"status\":\"preparing\",\"totalBytes\":1048576,"
      "\"uploadedBytes\":0}";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(value->begin().key(), "attempts");
  EXPECT_EQ((*value)["files"][0].begin().key(), "copied");
  // The counters stay unsigned integers instead of turning into signed or float values.
  EXPECT_TRUE((*value)["totalBytes"].is_number_unsigned());
  EXPECT_TRUE((*value)["attempts"].is_number_unsigned());
}

TEST(RecordsValue, FullRecordConverts) {
  Transfer t = full_transfer();
  // UINT64_MAX still fits a generic number, while huge_transfer's value does not.
  t.files[1].modified = UINT64_MAX;
  Result<nlohmann::json> value = convert_transfer_to_value(t);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ((*value)["cleanupReceipt"], *t.cleanupReceipt);
  EXPECT_EQ((*value)["files"][1]["modified"].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ((*value)["files"][1]["sha256"], std::string(64, 'a'));
  EXPECT_EQ((*value)["flightId"], *t.flightId);
  EXPECT_EQ((*value)["completedAt"], 1700000999u);
  // Twenty top-level keys and ten per medium. In byte order the last are "uploadedBytes" and
  // "verifyMs".
  EXPECT_EQ(value->size(), 20u);
  EXPECT_EQ((*value)["files"][0].size(), 10u);
  EXPECT_EQ(std::prev(value->end()).key(), "uploadedBytes");
  EXPECT_EQ(std::prev((*value)["files"][0].end()).key(), "verifyMs");
}

TEST(RecordsValue, ModifiedBeyondSixtyFourBitsFailsTheConversion) {
  Transfer t = huge_transfer();  // its second medium has the largest 128-bit time
  Result<nlohmann::json> value = convert_transfer_to_value(t);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error(), "number out of range");
  Media media = sample_media();
  // One past UINT64_MAX is the smallest time that fails.
  media.modified = static_cast<uint128_t>(UINT64_MAX) + 1;
  EXPECT_FALSE(convert_media_to_value(media).ok());
  // The stored text still holds it.
  Result<Transfer> back = deserialize_transfer(must_serialize(t));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->files[1].modified, ~static_cast<uint128_t>(0));
}

}  // namespace
}  // namespace tessel
