/*
 * Fills a buffer from the system-preferred BCrypt generator in chunks that fit a ULONG, aborting
 * the process if any call fails.
 */
#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <cstdlib>

#include "desktop/random.h"

namespace tessel {

void fill_random_bytes(void* data, size_t size) {
  auto* bytes = static_cast<UCHAR*>(data);
  while (size > 0) {
    ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::abort();
    }
    bytes += chunk;
    size -= chunk;
  }
}

}  // namespace tessel
