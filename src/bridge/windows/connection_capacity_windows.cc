#include "bridge/connection_capacity.h"

namespace tessel {

// Windows has no descriptor table to exhaust: sockets are handles, bounded
// only by memory.
size_t connection_capacity(size_t wanted) {
  return wanted;
}

}  // namespace tessel
