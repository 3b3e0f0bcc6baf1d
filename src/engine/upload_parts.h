// The parts loop that both upload protocols share: every part of a medium
// that the service does not hold yet is signed, read from the cache file at
// its offset and sent, and the transfer's progress is written after each.
#ifndef TESSEL_ENGINE_UPLOAD_PARTS_H_
#define TESSEL_ENGINE_UPLOAD_PARTS_H_

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/result.h"
#include "engine/cache_file.h"
#include "engine/engine.h"
#include "engine/records.h"

namespace tessel {

// What the two protocols say differently in the loop.
struct PartsProtocol {
  // The "sign_part" request; each part adds its "partNumber" (counted from 1).
  nlohmann::json sign_request;
  // True when a reply says the service already holds the whole medium.
  std::function<bool(const nlohmann::json& reply)> says_verified;
  // The failure when a signed reply carries no "uploadUrl" text.
  std::string missing_url_text;
};

enum class PartsOutcome { kSent, kVerified };

// Sends the parts of `media` (of `part_size` bytes, the last one shorter)
// that `stored` (a "parts" array, or null) does not list with their length.
// Progress after each part is `done_before` plus the bytes up to its end.
Result<PartsOutcome> upload_missing_parts(Engine& engine, const std::string& transfer_id,
                                          const Media& media, const CacheFile& file,
                                          uint64_t part_size, const nlohmann::json* stored,
                                          uint64_t done_before, const PartsProtocol& protocol);

// PUTs `length` bytes of `file` from `offset` to the "uploadUrl" of `signed_reply`;
// the bytes live only for the PUT.
Status put_file_bytes(Engine& engine, const CacheFile& file, const nlohmann::json& signed_reply,
                      uint64_t offset, uint64_t length, const std::string& missing_url_text);

}  // namespace tessel

#endif  // TESSEL_ENGINE_UPLOAD_PARTS_H_
