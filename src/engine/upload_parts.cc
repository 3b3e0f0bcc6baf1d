/*
 * Runs the part loop for one medium. Each part number yields an offset and length from part_size.
 * A part the service already lists with the same number and length is skipped; any other part is
 * signed with call_service and sent with put_file_bytes. Progress is written after every part,
 * whether it was sent or skipped.
 */
#include "engine/upload_parts.h"

#include <algorithm>
#include <utility>

#include "engine/service.h"

namespace tessel {

Status put_file_bytes(Engine& engine, const CacheFile& file, const nlohmann::json& signed_reply,
                      uint64_t offset, uint64_t length, const std::string& missing_url_text) {
  Result<std::string> bytes = file.read_at(offset, length);
  if (!bytes) return bytes.take_error();
  const nlohmann::json* url = reply_member(signed_reply, "uploadUrl");
  // The URL is checked only after the read, so a read failure is reported ahead of a missing URL.
  if (url == nullptr || !url->is_string()) return Error{missing_url_text};
  return put_upload(engine, url->get<std::string>(), std::move(*bytes), std::nullopt);
}

Result<PartsOutcome> upload_missing_parts(Engine& engine, const std::string& transfer_id,
                                          const Media& media, const CacheFile& file,
                                          uint64_t part_size, const nlohmann::json* stored,
                                          uint64_t done_before, const PartsProtocol& protocol) {
  const uint64_t size = media.size;
  // Ceiling division. A size of 10 with parts of 4 gives 3 parts: offsets 0, 4 and 8, with lengths
  // 4, 4 and 2. A size of 0 gives no parts, so the loop returns kSent without writing progress.
  const uint64_t count = size / part_size + (size % part_size != 0 ? 1 : 0);
  for (uint64_t number = 1; number <= count; ++number) {
    // Checked before each part, so a pause or stop takes effect between parts and never inside
    // one.
    if (Status s = check_interrupted(engine, transfer_id); !s) return s.take_error();
    const uint64_t offset = (number - 1) * part_size;
    const uint64_t length = std::min(part_size, size - offset);
    if (stored == nullptr || !has_stored_part(number, length, *stored)) {
      nlohmann::json sign = protocol.sign_request;
      sign["partNumber"] = number;
      Result<nlohmann::json> signed_part = call_service(engine, std::move(sign));
      if (!signed_part) return signed_part.take_error();
      // A verified answer ends the loop at once: no later part is signed, and no progress is
      // written for this one.
      if (protocol.says_verified(*signed_part)) return PartsOutcome::kVerified;
      if (Status s =
              put_file_bytes(engine, file, *signed_part, offset, length, protocol.missing_url_text);
          !s) {
        return s.take_error();
      }
    }
    // Skipped parts also advance progress. For the last part above this writes done_before + 10.
    if (Status s = set_transfer_status(engine, transfer_id, status::kUploading,
                                       done_before + offset + length);
        !s) {
      return s.take_error();
    }
  }
  return PartsOutcome::kSent;
}

}  // namespace tessel
