// The upload phase in the test environment: begin, then per medium initiate,
// a whole-file PUT or signed parts, complete, and finally finalize. The
// service may short-cut a medium ("verified") or list parts it already holds.
#ifndef TESSEL_ENGINE_UPLOAD_TEST_PROTOCOL_H_
#define TESSEL_ENGINE_UPLOAD_TEST_PROTOCOL_H_

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/result.h"
#include "engine/engine.h"
#include "engine/records.h"

namespace tessel {

// Uploads every medium of `transfer` from `cache_folder` and marks the
// transfer completed once the service confirms it. Runs on the worker thread.
Status upload_transfer(Engine& engine, const std::string& transfer_id, const Transfer& transfer,
                       const std::filesystem::path& cache_folder);

// The medium's entry of the begin request's "files" array.
nlohmann::json build_begin_file_entry(const Media& media);

}  // namespace tessel

#endif  // TESSEL_ENGINE_UPLOAD_TEST_PROTOCOL_H_
