// The copy phase of a transfer: every medium is copied from its source into
// the transfer's cache folder, hashed while it is read, flushed, read back
// from disk and hashed again; only a copy that matches gets its final name and
// is recorded as copied.
//
// Transfer cache folder <state root>/cache/<transfer id>, per medium:
//   <id>                 the verified copy
//   <id>.part            the copy being written; left in place on failure
//   <id>.orphan-<uuid>   an earlier file found at the final name, moved aside
#ifndef TESSEL_ENGINE_COPY_H_
#define TESSEL_ENGINE_COPY_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/file_metadata.h"
#include "desktop/json_reader.h"
#include "desktop/result.h"
#include "engine/engine.h"
#include "engine/records.h"

namespace tessel {

struct CopyOutcome {
  Transfer transfer;  // as read after the last medium, before "ready" is written
  std::filesystem::path cache_folder;
};

// Copies and verifies every medium of the transfer, then sets its status to
// "ready". A medium already recorded as copied is hashed again, not copied.
// Runs on the worker thread; stops with "interrupted" at a pause or abandon.
Result<CopyOutcome> copy_transfer_media(Engine& engine, std::string_view transfer_id);

// SHA-256 of a file's whole content as 64 lower-case hex characters, read in
// pieces of at most 1 MiB. A failure is the file system's text.
Result<std::string> hash_file_sha256(const std::filesystem::path& path);

// The last-write time of `metadata` in whole milliseconds since 1970; 0 before.
uint128_t read_modified_millis(const FileMetadata& metadata);

}  // namespace tessel

#endif  // TESSEL_ENGINE_COPY_H_
