// One request and one reply over UDP, from a socket connected to the server, so that only the server's
// datagrams count and a refusing server ("port unreachable") ends the exchange at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

namespace ravel::os {

// Sends request as one datagram from a new UDP socket connected to address:port (a dotted IPv4 address),
// then waits for one datagram from that peer until timeout has passed (real time) or stop is requested.
// Returns 0 with reply holding the datagram (at most maxReply bytes; the rest of a longer one is dropped),
// or an errno value with reply empty: EINVAL (address not dotted IPv4), ETIMEDOUT, ECANCELED (stop
// requested), ECONNREFUSED (the peer refused), or what socket, connect, send or recv reported. The socket
// is closed before it returns. Any thread.
int UdpExchange(std::string_view address, uint16_t port, std::string_view request, size_t maxReply,
                std::chrono::milliseconds timeout, const std::stop_token& stop, std::string& reply);

}  // namespace ravel::os
