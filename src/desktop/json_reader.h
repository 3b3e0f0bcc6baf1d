// The strict JSON reader of the records.
//
// Stored records (the configuration, transfers, media) are read field by
// field from the text itself, not from a parsed tree, so that a repeated key
// is seen, the key order and integer widths are checked, and the first fault
// in reading order is the one reported. Every failure is one text that says
// what was wrong, names the key or the record, and gives the position.
#ifndef TESSEL_DESKTOP_JSON_READER_H_
#define TESSEL_DESKTOP_JSON_READER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/result.h"

namespace tessel {

using uint128_t = unsigned __int128;

// A cursor over JSON text. Each read consumes one value (with the whitespace
// before it) or fails with a text that ends with the position.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  // The next non-whitespace character, or 0 at the end of the text.
  char peek();
  bool at_end();

  Result<std::string> read_string(std::string_view what);
  Result<bool> read_bool(std::string_view what);
  Result<uint64_t> read_u64(std::string_view what);
  Result<uint32_t> read_u32(std::string_view what);
  Result<uint128_t> read_u128(std::string_view what);
  // null is consumed and answers true; anything else is left in place.
  bool read_null();
  // Consumes the JSON string "<text>" when it stands next exactly so, without
  // escapes, and answers true; anything else is left in place. A fast path
  // for record readers looking for the key they expect.
  bool consume_plain_string(std::string_view text);
  // Any JSON value, as a generic value (objects keep the last of a repeated key).
  Result<nlohmann::json> read_value();
  // Consumes any well-formed value.
  Status skip_value();

  // Structure, for record readers.
  Status expect(char c, std::string_view what);
  // Fails unless only whitespace remains.
  Status expect_end();

  // A failure text at the current position.
  Error error(std::string_view message) const;
  // "invalid type: <found>, expected <expected>[ for `what`]" at the current value.
  Error type_error(std::string_view expected, std::string_view what);

 private:
  void skip_ws();
  Result<std::string> read_string_raw();
  Result<std::string> read_number_text();
  Status skip_number();
  std::string describe_next();
  Result<nlohmann::json> read_value_at_depth(int depth);
  Status skip_value_at_depth(int depth);

  std::string_view text_;
  size_t pos_ = 0;
};

// How a record treats a field that its text does not give.
enum class Absent {
  kFails,           // the read fails (missing field / invalid length)
  kDefault,         // the field keeps its default value, in both forms
  kDefaultInObject  // none in the object form; the array form requires it
};

// One declared field of a record: its key, its reader, and its absence rule.
struct FieldReader {
  const char* key;
  Absent absent;
  std::function<Status(JsonCursor&)> read;
};

// Reads one record, in the object form or the array form, with the rules of
// every stored record: keys matched exactly, a declared key given twice
// refused at its second occurrence, undeclared keys skipped, missing keys
// handled by their absence rule (the first missing one in declaration order
// is named), the array form by position with the length checked.
Status read_record(JsonCursor& cursor, std::string_view record_name,
                   const std::vector<FieldReader>& fields);

// Reads one whole record text: the record, then nothing but whitespace.
template <typename T>
Result<T> read_record_text(std::string_view text, Status (*read)(JsonCursor&, T&)) {
  JsonCursor cursor(text);
  T record{};
  if (Status s = read(cursor, record); !s) return s.take_error();
  if (Status s = cursor.expect_end(); !s) return s.take_error();
  return record;
}

// Parses one whole JSON text as a generic value; only whitespace may follow.
Result<nlohmann::json> parse_json_value(std::string_view text);

// Appends `text` as a JSON string, escaping only what JSON requires: the
// quotation mark, the backslash and the controls U+0000 to U+001F. Fails
// when the text is not valid UTF-8.
Status append_json_string(std::string& out, std::string_view text);

// The compact text of a generic value: object keys in byte order.
std::string compact_json(const nlohmann::json& value);

// Decimal digits of a 128-bit unsigned number.
std::string u128_to_string(uint128_t value);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_JSON_READER_H_
