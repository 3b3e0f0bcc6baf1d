/*
 * Supplies the wall clock as a replaceable function and converts times to whole Unix seconds,
 * truncating fractions and clamping pre-1970 times to 0.
 */
#include "desktop/clock.h"

namespace tessel {

Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

uint64_t unix_seconds(WallTime time) {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return since > 0 ? static_cast<uint64_t>(since) : 0;
}

uint64_t read_unix_seconds() {
  return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace tessel
