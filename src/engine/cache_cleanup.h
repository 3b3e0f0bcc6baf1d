// Frees a completed production transfer's cache folder once the service's
// receipt confirms every medium with the size and hash the agent recorded.
#ifndef TESSEL_ENGINE_CACHE_CLEANUP_H_
#define TESSEL_ENGINE_CACHE_CLEANUP_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/result.h"
#include "engine/engine.h"
#include "engine/records.h"

namespace tessel {

// Asks the service for the transfer's receipt, checks it against the record,
// stores it, then deletes the transfer's cache folder when it lies directly
// in the cache folder and holds only the transfer's own cache files. Nothing
// is deleted unless every entry passed the checks. A transfer that is not
// "completed", or already cleaned, is left alone without a request.
Status clean_transfer_cache(Engine& engine, const std::string& transfer_id);

// The distinct `uploadRequestId` texts of a receipt's "files" array; entries
// without a text id add nothing.
std::set<std::string> collect_upload_request_ids(const nlohmann::json& files);

// True when `name` is a medium's copy (its id), part file (id + ".part") or a
// displaced copy (id + ".orphan-" and any suffix).
bool is_expected_cache_entry(const std::vector<Media>& files, std::string_view name);

}  // namespace tessel

#endif  // TESSEL_ENGINE_CACHE_CLEANUP_H_
