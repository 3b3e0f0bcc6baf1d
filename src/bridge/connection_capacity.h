// How many connections the bridge may hold open at once on this system.
#ifndef TESSEL_BRIDGE_CONNECTION_CAPACITY_H_
#define TESSEL_BRIDGE_CONNECTION_CAPACITY_H_

#include <cstddef>

namespace tessel {

// The connection bound: the wanted one, within what the system lets the
// process open (linux/, windows/).
size_t connection_capacity(size_t wanted);

}  // namespace tessel

#endif  // TESSEL_BRIDGE_CONNECTION_CAPACITY_H_
