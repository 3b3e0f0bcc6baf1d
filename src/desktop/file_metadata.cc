/*
 * Converts the write time to Unix milliseconds, dropping the rest: 2 s and 999999999 ns give 2999;
 * pre-1970 gives 0.
 */
#include "desktop/file_metadata.h"

namespace tessel {

uint128_t modified_millis(const FileMetadata& metadata) {
  if (metadata.modified_seconds < 0) return 0;
  return static_cast<uint128_t>(metadata.modified_seconds) * 1000 +
         metadata.modified_nanoseconds / 1000000;
}

}  // namespace tessel
