// Deletion of a transfer's media from the card they were listed from, once
// every file is provably safe elsewhere. Idempotent per command id.
#ifndef TESSEL_SOURCE_CLEANUP_SOURCE_DELETION_H_
#define TESSEL_SOURCE_CLEANUP_SOURCE_DELETION_H_

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/result.h"
#include "desktop/volumes.h"
#include "engine/engine.h"

namespace tessel {

// Answers {"deleted": n, "transferId": id} or one error text. `view` is where
// the inserted cards are listed from.
Result<nlohmann::json> delete_source_media(Engine& engine, const SystemView& view,
                                           const std::string& command_id,
                                           const std::string& transfer_id);

}  // namespace tessel

#endif  // TESSEL_SOURCE_CLEANUP_SOURCE_DELETION_H_
