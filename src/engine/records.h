// The two records of the queue: a Transfer of media and each Media in it.
// Their stored text is compact JSON with every key in declaration order.
#ifndef TESSEL_ENGINE_RECORDS_H_
#define TESSEL_ENGINE_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/json_reader.h"
#include "desktop/result.h"

namespace tessel {

struct Media {
  std::string id;
  std::string name;
  uint64_t size = 0;
  std::string source;  // canonical absolute path, as UTF-8 text
  uint128_t modified = 0;
  std::optional<std::string> sha256;
  bool copied = false;
  bool verified = false;
  uint64_t copyMs = 0;
  uint64_t verifyMs = 0;

  bool operator==(const Media&) const = default;
};

struct Transfer {
  std::string id;
  std::optional<std::string> flightId;
  std::string manifestRequestId;
  std::string status;
  std::vector<Media> files;
  uint64_t totalBytes = 0;
  uint64_t doneBytes = 0;
  uint64_t copiedBytes = 0;
  uint64_t uploadedBytes = 0;
  std::string error;
  uint64_t retryAt = 0;
  uint32_t attempts = 0;
  uint64_t createdAt = 0;
  std::optional<uint64_t> completedAt;
  bool cacheCleaned = false;
  std::optional<nlohmann::json> cleanupReceipt;
  uint64_t cleanupRetryAt = 0;
  bool sourceRemovable = false;
  bool sourceMediaDeleted = false;
  uint64_t sourceMediaDeletedCount = 0;

  bool operator==(const Transfer&) const = default;
};

// Status values the system writes.
namespace status {
inline constexpr std::string_view kPreparing = "preparing";
inline constexpr std::string_view kCopying = "copying";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kUploading = "uploading";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kAbandoned = "abandoned";
inline constexpr std::string_view kActionRequired = "action_required";
inline constexpr std::string_view kSourceMissing = "source_missing";
inline constexpr std::string_view kWaitingNetwork = "waiting_network";
}  // namespace status

Result<std::string> serialize_transfer(const Transfer& transfer);
Result<std::string> serialize_media(const Media& media);

Result<Transfer> deserialize_transfer(std::string_view text);
Status read_transfer(JsonCursor& cursor, Transfer& transfer);
Status read_media(JsonCursor& cursor, Media& media);
Status read_media_list(JsonCursor& cursor, std::vector<Media>& files);

// Generic values (keys in byte order), for the bridge's snapshot.
Result<nlohmann::json> convert_transfer_to_value(const Transfer& transfer);
Result<nlohmann::json> convert_media_to_value(const Media& media);

}  // namespace tessel

#endif  // TESSEL_ENGINE_RECORDS_H_
