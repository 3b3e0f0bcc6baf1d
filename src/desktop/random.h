// Random bytes from the system's cryptographic generator.
#ifndef TESSEL_DESKTOP_RANDOM_H_
#define TESSEL_DESKTOP_RANDOM_H_

#include <cstddef>

namespace tessel {

// Fills `size` bytes at `data`. Without random bytes no identifier or key can
// be made safely, so a failure of the generator is fatal.
void fill_random_bytes(void* data, size_t size);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_RANDOM_H_
