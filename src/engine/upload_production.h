// The upload phase in production: per flight, the manifest is announced
// (begin), every medium initiated, uploaded whole or in signed parts and
// completed, then the manifest finalised. Each request names the flight and
// the service's own medium id.
#ifndef TESSEL_ENGINE_UPLOAD_PRODUCTION_H_
#define TESSEL_ENGINE_UPLOAD_PRODUCTION_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/result.h"
#include "engine/engine.h"
#include "engine/records.h"

namespace tessel {

// Uploads every medium of `transfer` from `cache_folder` and marks the
// transfer completed once the service confirms the manifest. Runs on the
// worker thread.
Status upload_flight(Engine& engine, const Transfer& transfer,
                     const std::filesystem::path& cache_folder);

// The content type the object store gets for a medium's name, from the text
// after its last "." (case ignored); nullopt for any other extension.
std::optional<std::string> media_content_type(std::string_view name);

}  // namespace tessel

#endif  // TESSEL_ENGINE_UPLOAD_PRODUCTION_H_
