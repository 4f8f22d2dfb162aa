// A minimal HTTP/1.0 client for tests: one request per connection, over TCP (IPv4) or a Unix socket.
#pragma once

#include <string>

namespace ravel::test {

struct HttpReply {
    int status = 0;  // 0: no reply (refused, closed without a reply, timed out, or not HTTP)
    std::string body;
};

// Sends one request to endpoint ("ADDR:PORT" with a dotted IPv4 address, or "unix:/path") and reads the
// reply until the server closes the connection, within timeoutMs in all and up to 1 MiB. A body is sent
// as a form (application/x-www-form-urlencoded). Any thread; the socket belongs to the calling thread's
// network namespace.
HttpReply HttpRequest(const std::string& endpoint, const std::string& method, const std::string& target,
                      const std::string& body = {}, int timeoutMs = 5000);

// Percent-encodes every byte except ASCII letters, digits and "-_.~" (for query values in tests).
std::string UrlEncode(const std::string& bytes);

}  // namespace ravel::test
