// c-ares as the per-server DNS query, read back with our own reply parser; resolv.conf; getaddrinfo.
#include "platform/linux/dns_query.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/linux/files.h"

namespace ravel::os {
namespace {

// Passed to ParseResolvConf as the most name servers to keep.
constexpr size_t kMaxNameServers = 3;
// A longer resolv.conf is read only up to this many bytes.
constexpr size_t kMaxResolvConfBytes = size_t{64} * 1024;
// Caps each poll wait so the stop request and the hard limit are checked at least this often.
constexpr int kPollSliceMs = 100;
// DNS class IN and record type A, as the numbers ares_query takes.
constexpr int kClassIn = 1;
constexpr int kTypeA = 1;

// What the query callback leaves for its caller.
struct QueryState {
    // Set only by OnQueryDone; RunChannel loops until it is true.
    bool done = false;
    int status = ARES_SUCCESS;
    // The raw reply is copied here because abuf belongs to the library; it stays empty when no
    // reply came.
    std::vector<uint8_t> bytes;
};

// Runs on the query's completion, cancellation (ARES_ECANCELLED) or channel destruction, so arg
// must still point to a live QueryState then.
void OnQueryDone(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* state = static_cast<QueryState*>(arg);
    state->done = true;
    state->status = status;
    if (abuf != nullptr && alen > 0) {
        state->bytes.assign(abuf, abuf + alen);
    }
}

struct ChannelDeleter {
    void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

// Goes through InitDnsLibrary's call_once, so the library is set up at most once whichever thread
// asks first.
bool LibraryReady() {
    return InitDnsLibrary();
}

// Runs the channel until the query is done, the stop is requested or the hard limit passes.
void RunChannel(ares_channel channel, const QueryState& state, const std::stop_token& stop) {
    // The deadline is fixed once per query, so retries and slow polls all count against the same
    // kDnsQueryLimitMs.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDnsQueryLimitMs);
    while (!state.done) {
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= limit) {
            ares_cancel(channel);  // calls the callback with ARES_ECANCELLED
            break;
        }
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        // The result packs a readable and a writable bit for each socket index; only sockets with
        // either bit go into fds.
        const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const bool readable = ARES_GETSOCK_READABLE(bits, i) != 0;
            const bool writable = ARES_GETSOCK_WRITABLE(bits, i) != 0;
            if (!readable && !writable) {
                continue;
            }
            fds[count].fd = socks[i];
            fds[count].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
            fds[count].revents = 0;
            ++count;
        }
        // The wait is the earlier of the library's next time-out and this 100 ms slice.
        timeval slice{0, static_cast<suseconds_t>(kPollSliceMs) * 1000};
        timeval wait{};
        const timeval* next = ares_timeout(channel, &slice, &wait);
        const int waitMs = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
        // A wait below 1 ms rounds to 0; raising it to 1 keeps the loop from spinning, and with no
        // sockets poll simply sleeps.
        const int ready = poll(fds, count, std::max(waitMs, 1));
        if (ready > 0) {
            for (nfds_t i = 0; i < count; ++i) {
                // POLLERR and POLLHUP are handed over as readable so that the library's read sees
                // the error or close.
                const bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
                const bool out = (fds[i].revents & POLLOUT) != 0;
                if (in || out) {
                    ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD,
                                    out ? fds[i].fd : ARES_SOCKET_BAD);
                }
            }
        }
        // Handles the time-outs and retries.
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
}

}  // namespace

bool InitDnsLibrary() {
    static std::once_flag once;
    static int status = ARES_SUCCESS;
    // Only the first call runs ares_library_init; its status is kept and every later call returns
    // the same answer.
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    return status == ARES_SUCCESS;
}

std::string ResolvConfPath() {
    // An empty value counts as unset and falls back to /etc/resolv.conf.
    const char* env = std::getenv("RAVEL_RESOLV_CONF");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string("/etc/resolv.conf");
}

bool ReadNameServers(std::vector<std::string>& servers, int& error) {
    servers.clear();
    error = 0;
    // Cleared so that a read failure which leaves errno untouched is still reported, as ENOENT.
    errno = 0;
    const auto text = ReadWholeFile(ResolvConfPath(), kMaxResolvConfBytes);
    if (!text) {
        error = errno != 0 ? errno : ENOENT;
        return false;
    }
    servers = ParseResolvConf(*text, kMaxNameServers);
    return true;
}

DnsQueryResult QueryA(const std::string& serverIp, uint16_t port, const std::string& name,
                      const std::stop_token& stop) {
    DnsQueryResult result;
    in_addr addr{};
    // Only an IPv4 literal is taken; a host name or IPv6 text fails here before the library is
    // touched.
    if (inet_pton(AF_INET, serverIp.c_str(), &addr) != 1) {
        result.error = ares_strerror(ARES_EBADSTR);
        return result;
    }
    if (!LibraryReady()) {
        result.error = ares_strerror(ARES_ENOTINITIALIZED);
        return result;
    }
    ares_options options{};
    // NOCHECKRESP: a SERVFAIL or REFUSED reply ends the query at once instead of being waited out.
    options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOCHECKRESP;
    options.timeout = kDnsTryTimeoutMs;
    options.tries = kDnsTries;
    // "b" restricts lookups to DNS, skipping the hosts file; the array is writable because the
    // options field is a non-const char*.
    char lookups[] = "b";
    options.lookups = lookups;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    // The state outlives the channel: destroying a channel with a query still pending calls the callback.
    QueryState state;
    ares_channel raw = nullptr;
    if (const int rc = ares_init_options(&raw, &options, mask); rc != ARES_SUCCESS) {
        result.error = ares_strerror(rc);
        // A failed init may still leave a partial channel behind, which is destroyed here.
        if (raw != nullptr) {
            ares_destroy(raw);
        }
        return result;
    }
    // From here the unique_ptr destroys the channel on every return path.
    Channel channel(raw);
    ares_addr_port_node server{};
    server.family = AF_INET;
    server.addr.addr4 = addr;
    // One port serves both the UDP query and the TCP retry after a truncated reply.
    server.udp_port = port;
    server.tcp_port = port;
    // Replaces whatever servers the channel took from the system configuration with this one
    // server.
    if (const int rc = ares_set_servers_ports(channel.get(), &server); rc != ARES_SUCCESS) {
        result.error = ares_strerror(rc);
        return result;
    }
    // Returns nothing; any failure, even an immediate one, reaches state through OnQueryDone.
    ares_query(channel.get(), name.c_str(), kClassIn, kTypeA, OnQueryDone, &state);
    RunChannel(channel.get(), state, stop);
    if (!state.done) {
        // Cannot happen after ares_cancel; treated as a time-out all the same.
        result.error = ares_strerror(ARES_ETIMEOUT);
        return result;
    }
    // An answer with rcode 3 is still parsed and kept, so callers see the server's verdict
    // alongside the error text.
    if (!state.bytes.empty()) {
        result.reply = ParseDnsReply(state.bytes.data(), state.bytes.size());
    }
    // Parsed with rcode 0: error stays empty. Rcode 3: reply kept, error from the library's status
    // (ARES_ENOTFOUND). Success status with bytes that do not parse: ARES_EBADRESP.
    if (!result.reply || result.reply->rcode != 0) {
        result.error = ares_strerror(state.status == ARES_SUCCESS ? ARES_EBADRESP : state.status);
    }
    return result;
}

std::vector<std::string> SystemResolveIPv4(const std::string& name, int& error) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo lists each address once per type; SOCK_STREAM keeps one
    // entry each.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    error = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    // On failure list is left unset, so nothing needs freeing.
    if (error != 0) {
        return out;
    }
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr && *text != '\0' &&
            std::find(out.begin(), out.end(), text) == out.end()) {
            out.emplace_back(text);
        }
    }
    freeaddrinfo(list);
    return out;
}

}  // namespace ravel::os
