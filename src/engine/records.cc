/*
 * Converts Transfer and Media records to and from JSON text, and turns them into nlohmann::json
 * values. The text writers build output by hand in a fixed key order: strings go through
 * append_json_string, integers are written digit by digit, and empty optionals become null.
 * Reading goes through read_record with a table of FieldReader entries. Each entry pairs a key
 * with an Absent rule and a closure that stores the parsed value into its target field. A media
 * list reuses one table for every element by moving a shared pointer from element to element.
 */
#include "engine/records.h"

#include <utility>

namespace tessel {
namespace {

// The JSON writer's text for a path that is not Unicode text.
constexpr char kInvalidPath[] = "path contains invalid UTF-8 characters";

// Writes `"key":` with no escaping, so callers must pass only literal ASCII keys like the ones
// below.
void append_key(std::string& out, const char* key) {
  // Keys are plain ASCII without characters to escape.
  out += '"';
  out += key;
  out += "\":";
}

// Writes digits least significant first into a 20-byte buffer, which fits UINT64_MAX (20 digits),
// then emits them in reverse. For example, 305 is stored as '5','0','3' and written as "305". The
// do-while runs once for 0, so it writes "0" rather than nothing.
void append_u64(std::string& out, uint64_t value) {
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

void append_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

// The writer's failure status is passed up unchanged; every caller except the source path returns
// it as is.
Status append_string(std::string& out, std::string_view text) {
  return append_json_string(out, text);
}

Status append_media(std::string& out, const Media& media) {
  out += '{';
  append_key(out, "id");
  if (Status s = append_string(out, media.id); !s) return s;
  out += ',';
  append_key(out, "name");
  if (Status s = append_string(out, media.name); !s) return s;
  out += ',';
  append_key(out, "size");
  append_u64(out, media.size);
  out += ',';
  append_key(out, "source");
  // A source path that fails to encode is reported as kInvalidPath instead of the writer's own
  // text, unlike every other string field.
  if (Status s = append_string(out, media.source); !s) return Error{kInvalidPath};
  out += ',';
  append_key(out, "modified");
  // modified is a 128-bit value written as a bare decimal number through u128_to_string.
  out += u128_to_string(media.modified);
  out += ',';
  append_key(out, "sha256");
  if (media.sha256) {
    if (Status s = append_string(out, *media.sha256); !s) return s;
  } else {
    out += "null";
  }
  out += ',';
  append_key(out, "copied");
  append_bool(out, media.copied);
  out += ',';
  append_key(out, "verified");
  append_bool(out, media.verified);
  out += ',';
  append_key(out, "copyMs");
  append_u64(out, media.copyMs);
  out += ',';
  append_key(out, "verifyMs");
  append_u64(out, media.verifyMs);
  out += '}';
  return ok_status();
}

// Field readers: each stores the value it read into its target.
std::function<Status(JsonCursor&)> text_into(std::string& target, const char* key) {
  return [&target, key](JsonCursor& c) -> Status {
    Result<std::string> v = c.read_string(key);
    if (!v) return v.take_error();
    target = std::move(*v);
    return ok_status();
  };
}

std::function<Status(JsonCursor&)> optional_text_into(std::optional<std::string>& target,
                                                      const char* key) {
  return [&target, key](JsonCursor& c) -> Status {
    // JSON null clears the optional; any other value must be a string, or the cursor's error is
    // returned.
    if (c.read_null()) {
      target.reset();
      return ok_status();
    }
    Result<std::string> v = c.read_string(key);
    if (!v) return v.take_error();
    target = std::move(*v);
    return ok_status();
  };
}

std::function<Status(JsonCursor&)> u64_into(uint64_t& target, const char* key) {
  return [&target, key](JsonCursor& c) -> Status {
    Result<uint64_t> v = c.read_u64(key);
    if (!v) return v.take_error();
    target = *v;
    return ok_status();
  };
}

// Same null handling as optional_text_into, but the value must be an unsigned 64-bit number.
std::function<Status(JsonCursor&)> optional_u64_into(std::optional<uint64_t>& target,
                                                     const char* key) {
  return [&target, key](JsonCursor& c) -> Status {
    if (c.read_null()) {
      target.reset();
      return ok_status();
    }
    Result<uint64_t> v = c.read_u64(key);
    if (!v) return v.take_error();
    target = *v;
    return ok_status();
  };
}

std::function<Status(JsonCursor&)> u32_into(uint32_t& target, const char* key) {
  return [&target, key](JsonCursor& c) -> Status {
    Result<uint32_t> v = c.read_u32(key);
    if (!v) return v.take_error();
    target = *v;
    return ok_status();
  };
}

std::function<Status(JsonCursor&)> bool_into(bool& target, const char* key) {
  return [&target, key](JsonCursor& c) -> Status {
    Result<bool> v = c.read_bool(key);
    if (!v) return v.take_error();
    target = *v;
    return ok_status();
  };
}

// Takes any JSON value as it stands, for data the record stores without a fixed shape.
std::function<Status(JsonCursor&)> optional_value_into(std::optional<nlohmann::json>& target) {
  return [&target](JsonCursor& c) -> Status {
    if (c.read_null()) {
      target.reset();
      return ok_status();
    }
    Result<nlohmann::json> v = c.read_value();
    if (!v) return v.take_error();
    target = std::move(*v);
    return ok_status();
  };
}

}  // namespace

// The reserve is only a size hint (256 bytes plus the two variable-length fields); output of any
// length is still produced.
Result<std::string> serialize_media(const Media& media) {
  std::string out;
  out.reserve(256 + media.name.size() + media.source.size());
  if (Status s = append_media(out, media); !s) return s.take_error();
  return out;
}

// The estimate is 512 bytes for the transfer's own fields plus the same per-medium hint as
// serialize_media; it avoids repeated regrowth for long file lists.
Result<std::string> serialize_transfer(const Transfer& transfer) {
  std::string out;
  size_t estimate = 512;
  for (const Media& media : transfer.files) {
    estimate += 256 + media.name.size() + media.source.size();
  }
  out.reserve(estimate);
  out += '{';
  append_key(out, "id");
  // Any string that fails to encode ends the whole serialization with that error, and the partial
  // text is discarded.
  if (Status s = append_string(out, transfer.id); !s) return s.take_error();
  out += ',';
  append_key(out, "flightId");
  if (transfer.flightId) {
    if (Status s = append_string(out, *transfer.flightId); !s) return s.take_error();
  } else {
    out += "null";
  }
  out += ',';
  append_key(out, "manifestRequestId");
  if (Status s = append_string(out, transfer.manifestRequestId); !s) return s.take_error();
  out += ',';
  append_key(out, "status");
  if (Status s = append_string(out, transfer.status); !s) return s.take_error();
  out += ',';
  append_key(out, "files");
  out += '[';
  for (size_t i = 0; i < transfer.files.size(); ++i) {
    if (i > 0) out += ',';
    // Media are written in list order, separated by commas, with no comma before the first.
    if (Status s = append_media(out, transfer.files[i]); !s) return s.take_error();
  }
  out += ']';
  out += ',';
  append_key(out, "totalBytes");
  append_u64(out, transfer.totalBytes);
  out += ',';
  append_key(out, "doneBytes");
  append_u64(out, transfer.doneBytes);
  out += ',';
  append_key(out, "copiedBytes");
  append_u64(out, transfer.copiedBytes);
  out += ',';
  append_key(out, "uploadedBytes");
  append_u64(out, transfer.uploadedBytes);
  out += ',';
  append_key(out, "error");
  if (Status s = append_string(out, transfer.error); !s) return s.take_error();
  out += ',';
  append_key(out, "retryAt");
  append_u64(out, transfer.retryAt);
  out += ',';
  append_key(out, "attempts");
  append_u64(out, transfer.attempts);
  out += ',';
  append_key(out, "createdAt");
  append_u64(out, transfer.createdAt);
  out += ',';
  append_key(out, "completedAt");
  if (transfer.completedAt) {
    append_u64(out, *transfer.completedAt);
  } else {
    out += "null";
  }
  out += ',';
  append_key(out, "cacheCleaned");
  append_bool(out, transfer.cacheCleaned);
  out += ',';
  append_key(out, "cleanupReceipt");
  if (transfer.cleanupReceipt) {
    // The receipt is a JSON value, so it is written through compact_json as nested JSON rather
    // than quoted as a string.
    out += compact_json(*transfer.cleanupReceipt);
  } else {
    out += "null";
  }
  out += ',';
  append_key(out, "cleanupRetryAt");
  append_u64(out, transfer.cleanupRetryAt);
  out += ',';
  append_key(out, "sourceRemovable");
  append_bool(out, transfer.sourceRemovable);
  out += ',';
  append_key(out, "sourceMediaDeleted");
  append_bool(out, transfer.sourceMediaDeleted);
  out += ',';
  append_key(out, "sourceMediaDeletedCount");
  append_u64(out, transfer.sourceMediaDeletedCount);
  out += '}';
  return out;
}

namespace {

// The field readers of a Media, reading into `*current`: built once and used
// for every medium of a list.
std::vector<FieldReader> media_fields(Media*& current) {
  // These factories take a pointer to member, so one closure shape serves every field of that
  // type.
  auto text = [&current](std::string Media::*field, std::string_view key) {
    return [&current, field, key](JsonCursor& c) -> Status {
      Result<std::string> v = c.read_string(key);
      if (!v) return v.take_error();
      current->*field = std::move(*v);
      return ok_status();
    };
  };
  auto u64 = [&current](uint64_t Media::*field, std::string_view key) {
    return [&current, field, key](JsonCursor& c) -> Status {
      Result<uint64_t> v = c.read_u64(key);
      if (!v) return v.take_error();
      current->*field = *v;
      return ok_status();
    };
  };
  auto boolean = [&current](bool Media::*field, std::string_view key) {
    return [&current, field, key](JsonCursor& c) -> Status {
      Result<bool> v = c.read_bool(key);
      if (!v) return v.take_error();
      current->*field = *v;
      return ok_status();
    };
  };
  return {
      {"id", Absent::kFails, text(&Media::id, "id")},
      {"name", Absent::kFails, text(&Media::name, "name")},
      {"size", Absent::kFails, u64(&Media::size, "size")},
      {"source", Absent::kFails, text(&Media::source, "source")},
      {"modified", Absent::kFails,
       [&current](JsonCursor& c) -> Status {
         // Read as 128 bits to match Media::modified, which the writer emits through
         // u128_to_string.
         Result<uint128_t> v = c.read_u128("modified");
         if (!v) return v.take_error();
         current->modified = *v;
         return ok_status();
       }},
      {"sha256", Absent::kDefaultInObject,
       [&current](JsonCursor& c) -> Status {
         // Null clears the hash; otherwise the value must be a string.
         if (c.read_null()) {
           current->sha256.reset();
           return ok_status();
         }
         Result<std::string> v = c.read_string("sha256");
         if (!v) return v.take_error();
         current->sha256 = std::move(*v);
         return ok_status();
       }},
      {"copied", Absent::kFails, boolean(&Media::copied, "copied")},
      {"verified", Absent::kFails, boolean(&Media::verified, "verified")},
      {"copyMs", Absent::kDefault, u64(&Media::copyMs, "copyMs")},
      {"verifyMs", Absent::kDefault, u64(&Media::verifyMs, "verifyMs")},
  };
}

}  // namespace

Status read_media(JsonCursor& cursor, Media& media) {
  // There is a single medium here, so current is set once before the table is built.
  Media* current = &media;
  return read_record(cursor, "Media", media_fields(current));
}

Status read_media_list(JsonCursor& cursor, std::vector<Media>& files) {
  // Cleared first, so a failed read leaves only the media parsed before the failure.
  files.clear();
  // A value that does not start with '[' is reported as a type error naming "a sequence" for the
  // "files" key.
  if (cursor.peek() != '[') return cursor.type_error("a sequence", "files");
  if (Status s = cursor.expect('[', "a list"); !s) return s;
  // The empty list "[]" returns right after its closing bracket, with files still empty.
  if (cursor.peek() == ']') return cursor.expect(']', "a list");
  Media* current = nullptr;
  const std::vector<FieldReader> fields = media_fields(current);
  while (true) {
    // Each medium starts from its defaults, for the keys its text leaves out.
    Media& media = files.emplace_back();
    // Reset on every pass because emplace_back may reallocate and move the earlier elements; only
    // the newest element is written through current.
    current = &media;
    if (Status s = read_record(cursor, "Media", fields); !s) return s;
    // After each medium, ',' continues the loop and ']' ends it. A NUL from peek is treated as the
    // end of the text.
    char next = cursor.peek();
    if (next == ',') {
      if (Status s = cursor.expect(',', "a list"); !s) return s;
    } else if (next == ']') {
      return cursor.expect(']', "a list");
    } else if (next == '\0') {
      return cursor.error("EOF while parsing a list");
    } else {
      return cursor.error("expected `,` or `]`");
    }
  }
}

Status read_transfer(JsonCursor& cursor, Transfer& t) {
  // The table is built for each call, and its closures write straight into `t`; any field the text
  // leaves out keeps whatever its Absent rule and the caller's Transfer give it.
  return read_record(
      cursor, "Transfer",
      {
          {"id", Absent::kFails, text_into(t.id, "id")},
          {"flightId", Absent::kDefault, optional_text_into(t.flightId, "flightId")},
          {"manifestRequestId", Absent::kFails,
           text_into(t.manifestRequestId, "manifestRequestId")},
          {"status", Absent::kFails, text_into(t.status, "status")},
          {"files", Absent::kFails, [&t](JsonCursor& c) { return read_media_list(c, t.files); }},
          {"totalBytes", Absent::kFails, u64_into(t.totalBytes, "totalBytes")},
          {"doneBytes", Absent::kFails, u64_into(t.doneBytes, "doneBytes")},
          {"copiedBytes", Absent::kDefault, u64_into(t.copiedBytes, "copiedBytes")},
          {"uploadedBytes", Absent::kDefault, u64_into(t.uploadedBytes, "uploadedBytes")},
          {"error", Absent::kFails, text_into(t.error, "error")},
          {"retryAt", Absent::kFails, u64_into(t.retryAt, "retryAt")},
          {"attempts", Absent::kFails, u32_into(t.attempts, "attempts")},
          {"createdAt", Absent::kFails, u64_into(t.createdAt, "createdAt")},
          {"completedAt", Absent::kDefault, optional_u64_into(t.completedAt, "completedAt")},
          {"cacheCleaned", Absent::kDefault, bool_into(t.cacheCleaned, "cacheCleaned")},
          {"cleanupReceipt", Absent::kDefault, optional_value_into(t.cleanupReceipt)},
          {"cleanupRetryAt", Absent::kDefault, u64_into(t.cleanupRetryAt, "cleanupRetryAt")},
          {"sourceRemovable", Absent::kDefault, bool_into(t.sourceRemovable, "sourceRemovable")},
          {"sourceMediaDeleted", Absent::kDefault,
           bool_into(t.sourceMediaDeleted, "sourceMediaDeleted")},
          {"sourceMediaDeletedCount", Absent::kDefault,
           u64_into(t.sourceMediaDeletedCount, "sourceMediaDeletedCount")},
      });
}

Result<Transfer> deserialize_transfer(std::string_view text) {
  // The per-text parse is handed to read_record_text, with read_transfer filling the Transfer.
  return read_record_text<Transfer>(text, &read_transfer);
}

Result<nlohmann::json> convert_media_to_value(const Media& media) {
  // The cast below would truncate a value above 64 bits, so such a value fails with "number out of
  // range" instead; a transfer holding one fails to convert as a whole.
  if (media.modified > UINT64_MAX) return Error{"number out of range"};
  nlohmann::json value = nlohmann::json::object();
  value["id"] = media.id;
  value["name"] = media.name;
  value["size"] = media.size;
  value["source"] = media.source;
  value["modified"] = static_cast<uint64_t>(media.modified);
  value["sha256"] = media.sha256 ? nlohmann::json(*media.sha256) : nlohmann::json(nullptr);
  value["copied"] = media.copied;
  value["verified"] = media.verified;
  value["copyMs"] = media.copyMs;
  value["verifyMs"] = media.verifyMs;
  return value;
}

Result<nlohmann::json> convert_transfer_to_value(const Transfer& transfer) {
  nlohmann::json files = nlohmann::json::array();
  // Reserves one slot per medium in the underlying array so the push_back calls below do not
  // regrow it.
  files.get_ref<nlohmann::json::array_t&>().reserve(transfer.files.size());
  for (const Media& media : transfer.files) {
    Result<nlohmann::json> value = convert_media_to_value(media);
    if (!value) return value.take_error();
    files.push_back(std::move(*value));
  }
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::json value = nlohmann::json::object();
  value["id"] = transfer.id;
  value["flightId"] = optional_text(transfer.flightId);
  value["manifestRequestId"] = transfer.manifestRequestId;
  value["status"] = transfer.status;
  value["files"] = std::move(files);
  value["totalBytes"] = transfer.totalBytes;
  value["doneBytes"] = transfer.doneBytes;
  value["copiedBytes"] = transfer.copiedBytes;
  value["uploadedBytes"] = transfer.uploadedBytes;
  value["error"] = transfer.error;
  value["retryAt"] = transfer.retryAt;
  value["attempts"] = transfer.attempts;
  value["createdAt"] = transfer.createdAt;
  value["completedAt"] =
      transfer.completedAt ? nlohmann::json(*transfer.completedAt) : nlohmann::json(nullptr);
  value["cacheCleaned"] = transfer.cacheCleaned;
  // A stored receipt is copied in as the same JSON value; an empty one becomes null, matching the
  // text writer.
  value["cleanupReceipt"] =
      transfer.cleanupReceipt ? *transfer.cleanupReceipt : nlohmann::json(nullptr);
  value["cleanupRetryAt"] = transfer.cleanupRetryAt;
  value["sourceRemovable"] = transfer.sourceRemovable;
  value["sourceMediaDeleted"] = transfer.sourceMediaDeleted;
  value["sourceMediaDeletedCount"] = transfer.sourceMediaDeletedCount;
  return value;
}

}  // namespace tessel
