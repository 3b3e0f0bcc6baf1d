#include <sys/resource.h>

#include <algorithm>

#include "bridge/connection_capacity.h"

namespace tessel {
namespace {

// Descriptors left to the rest of the program (database, files, service
// calls) when the descriptor limit bounds the connections.
constexpr size_t kReservedDescriptors = 256;

}  // namespace

// The soft descriptor limit is raised to the hard one first, since a
// thousand connections need a thousand descriptors.
size_t connection_capacity(size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  size_t usable = limit.rlim_cur > 2 * kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors
                                                            : limit.rlim_cur / 2;
  return std::max<size_t>(1, std::min(wanted, usable));
}

}  // namespace tessel
