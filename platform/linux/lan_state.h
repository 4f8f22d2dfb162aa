// Whether the machine is connected to a network at all: an interface other than loopback that is up and
// holds an IPv4 address.
#pragma once

namespace ravel::os {

// True when an interface of the calling thread's network namespace other than loopback is up (up and
// running: administratively up with its carrier) and has an IPv4 address. False when none is, or the
// interface list cannot be read. Any thread.
bool IsLanConnected();

}  // namespace ravel::os
