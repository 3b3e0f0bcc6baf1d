/*
 * Fills the buffer from OpenSSL in chunks of at most INT_MAX bytes, since RAND_bytes takes an int,
 * and aborts on any failure.
 */
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

#include "desktop/random.h"

namespace tessel {

void fill_random_bytes(void* data, size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (RAND_bytes(bytes, chunk) != 1) std::abort();
    bytes += chunk;
    size -= static_cast<size_t>(chunk);
  }
}

}  // namespace tessel
