// Network probes for tests.
#include "tests/support/net_probe.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ravel::test {

// Sends payload as one UDP datagram and waits timeoutMs for one datagram back; nullopt when addr
// is not dotted IPv4, the send is short, or nothing arrives in time.
std::optional<std::string> UdpExchange(const std::string& addr, unsigned port, const std::string& payload,
                                       int timeoutMs, std::string* localAddress) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &sin.sin_addr) != 1) {
        return std::nullopt;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    // Connecting the datagram socket fixes its peer, so recv only takes datagrams from addr:port,
    // and getsockname gives the local address the kernel picked for that route.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
        if (localAddress != nullptr) {
            sockaddr_in own{};
            socklen_t len = sizeof own;
            char text[INET_ADDRSTRLEN] = {};
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 &&
                inet_ntop(AF_INET, &own.sin_addr, text, sizeof text) != nullptr) {
                *localAddress = text;
            }
        }
        if (send(fd, payload.data(), payload.size(), 0) == static_cast<ssize_t>(payload.size())) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) == 1) {
                char buf[2048];
                // A reply longer than buf is cut to its first 2048 bytes; an empty datagram gives
                // an empty string, not nullopt.
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n >= 0) {
                    result = std::string(buf, static_cast<size_t>(n));
                }
            }
        }
    }
    close(fd);
    return result;
}

std::optional<std::vector<std::string>> DnsQueryA(const std::string& server, unsigned port,
                                                  const std::string& name, int timeoutMs) {
    // res_ninit loads the system resolver settings, which are then overridden so that only server
    // is asked.
    struct __res_state st {};
    if (res_ninit(&st) != 0) {
        return std::nullopt;
    }
    st.nscount = 1;
    st.nsaddr_list[0] = sockaddr_in{};
    st.nsaddr_list[0].sin_family = AF_INET;
    st.nsaddr_list[0].sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, server.c_str(), &st.nsaddr_list[0].sin_addr) != 1) {
        res_nclose(&st);
        return std::nullopt;
    }
    // retrans is in whole seconds, timeoutMs rounded up with a floor of 1: 1500 gives 2 and 0
    // gives 1; retry 1 makes a single attempt.
    st.retrans = std::max(1, (timeoutMs + 999) / 1000);
    st.retry = 1;
    // Without DNSRCH and DEFNAMES the name is asked exactly as given, with no search or default
    // domains appended.
    st.options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES);
    unsigned char answer[4096];
    const int n = res_nquery(&st, name.c_str(), ns_c_in, ns_t_a, answer, sizeof answer);
    std::optional<std::vector<std::string>> result;
    if (n < 0) {
        // The name has no address (NXDOMAIN or no A record) or the server did not answer.
        if (st.res_h_errno == HOST_NOT_FOUND || st.res_h_errno == NO_DATA) {
            // Those two outcomes give an empty list; any other failure, such as no answer in time,
            // leaves result as nullopt.
            result.emplace();
        }
        res_nclose(&st);
        return result;
    }
    result.emplace();
    ns_msg msg{};
    if (ns_initparse(answer, n, &msg) == 0) {
        for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
            ns_rr rr{};
            // Only A records with four bytes of data are kept, so other records in the answer
            // section, such as CNAMEs, are skipped; a reply that fails to parse gives an empty
            // list.
            if (ns_parserr(&msg, ns_s_an, i, &rr) == 0 && ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof text);
                result->emplace_back(text);
            }
        }
    }
    res_nclose(&st);
    return result;
}

bool RunInNetns(const std::string& ns, const std::function<void()>& fn) {
    bool entered = false;
    // setns changes only the calling thread's namespace, so the switch runs on a helper thread and
    // the caller's thread stays where it was; fn runs on that helper, and join waits for it.
    std::thread helper([&] {
        const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // fn is called only after the switch succeeds; a missing /run/netns file for ns or a
        // failed setns returns false without calling it.
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered) {
            fn();
        }
    });
    helper.join();
    return entered;
}

bool InPrivateNetns() {
    struct stat own {};
    struct stat first {};
    if (stat("/proc/self/ns/net", &own) != 0) {
        return false;
    }
    if (stat("/proc/1/ns/net", &first) != 0) {
        // Only a namespace's own root cannot look at the first process's namespace (user namespaces).
        return geteuid() == 0;
    }
    // Two namespaces count as the same only if both the inode and the device of their /proc links
    // match.
    return own.st_ino != first.st_ino || own.st_dev != first.st_dev;
}

bool InCi() {
    const char* ci = std::getenv("CI");
    // Only the exact value "true" counts; "1" or "TRUE" do not.
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace ravel::test
