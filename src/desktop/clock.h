// The wall clock in Unix seconds: the fraction is dropped, and a time before
// 1970 reads 0. (File times follow the same rule in milliseconds, see
// read_modified_millis.)
#ifndef TESSEL_DESKTOP_CLOCK_H_
#define TESSEL_DESKTOP_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>

namespace tessel {

using WallTime = std::chrono::system_clock::time_point;

// The clock the engine, the worker and the sessions read. Tests pass their
// own; the programs pass the system's wall clock.
using Clock = std::function<WallTime()>;
Clock system_clock();

// Whole seconds since the epoch; 0 before it.
uint64_t unix_seconds(WallTime time);

// Now, from the system's wall clock.
uint64_t read_unix_seconds();
// Now, from `clock`.
inline uint64_t read_unix_seconds(const Clock& clock) {
  return unix_seconds(clock());
}

}  // namespace tessel

#endif  // TESSEL_DESKTOP_CLOCK_H_
