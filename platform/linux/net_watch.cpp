// The network watch over rtnetlink: one socket subscribed to link, IPv4 address and IPv4 route events, one
// socket for reading the whole state again, and a thread that sorts the events into changes that matter
// and renewals that do not, gathers a burst into one wake and holds back the wakes of a flapping link.
#include "platform/linux/net_watch.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "platform/linux/netlink_handles.h"
#include "platform/linux/netlink_routes.h"

namespace ravel::os {

using SteadyTime = std::chrono::steady_clock::time_point;

struct NetWatch::State {
    nl::Sock events;  // subscribed to the groups
    nl::Sock dump;    // reads the whole state (made in the watch's namespace, used by its thread)
    int stopFd = -1;  // eventfd written on a stop request

    std::set<int> loopbacks;                             // indexes of loopback links
    std::map<int, bool> linkUp;                          // index -> up with carrier
    std::set<std::tuple<int, uint32_t, int>> addresses;  // (index, address, prefix) of IPv4 addresses
    std::set<std::tuple<uint32_t, uint32_t, int, uint32_t>> defaults;  // (table, priority, oif, gateway)
    bool changed = false;                                              // set while events are handled

    ~State() {
        if (stopFd >= 0) {
            ::close(stopFd);
        }
    }

    bool LinkCounts(int index) const { return loopbacks.count(index) == 0; }

    void OnLink(rtnl_link* link, bool removed) {
        const int index = rtnl_link_get_ifindex(link);
        const unsigned flags = rtnl_link_get_flags(link);
        if ((flags & IFF_LOOPBACK) != 0) {
            loopbacks.insert(index);
            return;
        }
        const bool up = !removed && (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
        auto it = linkUp.find(index);
        const bool was = it != linkUp.end() && it->second;
        if (removed) {
            linkUp.erase(index);
        } else {
            linkUp[index] = up;
        }
        changed = changed || was != up;
    }

    void OnAddress(rtnl_addr* addr, bool removed) {
        nl_addr* local = rtnl_addr_get_local(addr);
        if (rtnl_addr_get_family(addr) != AF_INET || local == nullptr || nl_addr_get_len(local) != 4) {
            return;
        }
        const int index = rtnl_addr_get_ifindex(addr);
        uint32_t value = 0;
        std::memcpy(&value, nl_addr_get_binary_addr(local), sizeof value);
        if (!LinkCounts(index) || (ntohl(value) >> 24) == 127) {
            return;
        }
        const auto key = std::make_tuple(index, value, rtnl_addr_get_prefixlen(addr));
        const bool differs = removed ? addresses.erase(key) > 0 : addresses.insert(key).second;
        changed = changed || differs;
    }

    void OnRoute(rtnl_route* route, bool removed) {
        nl_addr* dst = rtnl_route_get_dst(route);
        if (rtnl_route_get_family(route) != AF_INET || (dst != nullptr && nl_addr_get_prefixlen(dst) != 0) ||
            rtnl_route_get_table(route) == RT_TABLE_LOCAL ||
            rtnl_route_get_protocol(route) == kRavelRouteProtocol ||
            rtnl_route_get_type(route) != RTN_UNICAST) {
            return;
        }
        int oif = 0;
        uint32_t gateway = 0;
        if (rtnl_route_get_nnexthops(route) > 0) {
            rtnl_nexthop* hop = rtnl_route_nexthop_n(route, 0);
            oif = rtnl_route_nh_get_ifindex(hop);
            if (nl_addr* gw = rtnl_route_nh_get_gateway(hop); gw != nullptr && nl_addr_get_len(gw) == 4) {
                std::memcpy(&gateway, nl_addr_get_binary_addr(gw), sizeof gateway);
            }
        }
        const auto key =
            std::make_tuple(rtnl_route_get_table(route), rtnl_route_get_priority(route), oif, gateway);
        const bool differs = removed ? defaults.erase(key) > 0 : defaults.insert(key).second;
        changed = changed || differs;
    }

    void OnObject(nl_object* obj) {
        switch (nl_object_get_msgtype(obj)) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
                OnLink(reinterpret_cast<rtnl_link*>(obj), nl_object_get_msgtype(obj) == RTM_DELLINK);
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                OnAddress(reinterpret_cast<rtnl_addr*>(obj), nl_object_get_msgtype(obj) == RTM_DELADDR);
                break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                OnRoute(reinterpret_cast<rtnl_route*>(obj), nl_object_get_msgtype(obj) == RTM_DELROUTE);
                break;
            default:
                break;
        }
    }

    // Reads the whole state again (links first, so loopbacks are known before their addresses). A dump
    // that the kernel interrupts (the state changed meanwhile) or that fails is tried again, at most four
    // times. False when no attempt read everything; the state is then what the last attempt could read.
    bool Resync() {
        bool ok = false;
        for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
            ok = ReadAll();
        }
        changed = false;
        return ok;
    }

    bool ReadAll() {
        loopbacks.clear();
        linkUp.clear();
        addresses.clear();
        defaults.clear();
        nl_cache* raw = nullptr;
        if (rtnl_link_alloc_cache(dump.get(), AF_UNSPEC, &raw) != 0) {
            return false;
        }
        nl::Cache links(raw);
        for (nl_object* o = nl_cache_get_first(links.get()); o != nullptr; o = nl_cache_get_next(o)) {
            OnLink(reinterpret_cast<rtnl_link*>(o), false);
        }
        raw = nullptr;
        if (rtnl_addr_alloc_cache(dump.get(), &raw) != 0) {
            return false;
        }
        nl::Cache addrs(raw);
        for (nl_object* o = nl_cache_get_first(addrs.get()); o != nullptr; o = nl_cache_get_next(o)) {
            OnAddress(reinterpret_cast<rtnl_addr*>(o), false);
        }
        raw = nullptr;
        if (rtnl_route_alloc_cache(dump.get(), AF_INET, 0, &raw) != 0) {
            return false;
        }
        nl::Cache routes(raw);
        for (nl_object* o = nl_cache_get_first(routes.get()); o != nullptr; o = nl_cache_get_next(o)) {
            OnRoute(reinterpret_cast<rtnl_route*>(o), false);
        }
        return true;
    }
};

namespace {

std::atomic<bool> gNoSocketTold{false};

void ParsedObject(nl_object* obj, void* arg) {
    static_cast<NetWatch::State*>(arg)->OnObject(obj);
}

int OnMessage(nl_msg* msg, void* arg) {
    (void)nl_msg_parse(msg, ParsedObject, arg);
    return NL_OK;
}

// An errno value for a libnl error.
int ErrnoOf(int nlError) {
    switch (-nlError) {
        case NLE_NOMEM:
            return ENOMEM;
        case NLE_PERM:
        case NLE_NOACCESS:
            return EPERM;
        case NLE_PROTO_MISMATCH:
        case NLE_OPNOTSUPP:
            return EPROTONOSUPPORT;
        default:
            return EIO;
    }
}

// Opens both sockets and the stop descriptor; 0 or an errno value.
int Open(NetWatch::State& state, int receiveBuffer) {
    state.events.reset(nl_socket_alloc());
    state.dump.reset(nl_socket_alloc());
    if (!state.events || !state.dump) {
        return ENOMEM;
    }
    nl_socket_disable_seq_check(state.events.get());
    nl_socket_modify_cb(state.events.get(), NL_CB_VALID, NL_CB_CUSTOM, OnMessage, &state);
    if (const int rc = nl_connect(state.events.get(), NETLINK_ROUTE); rc < 0) {
        return ErrnoOf(rc);
    }
    if (const int rc = nl_connect(state.dump.get(), NETLINK_ROUTE); rc < 0) {
        return ErrnoOf(rc);
    }
    // Subscribe first, then read the state: an event about something the dump saw is then a renewal.
    if (const int rc = nl_socket_add_memberships(state.events.get(), RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR,
                                                 RTNLGRP_IPV4_ROUTE, 0);
        rc < 0) {
        return ErrnoOf(rc);
    }
    (void)nl_socket_set_buffer_size(state.events.get(), receiveBuffer, 0);
    if (nl_socket_set_nonblocking(state.events.get()) < 0) {
        return EIO;
    }
    state.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state.stopFd < 0) {
        return errno;
    }
    (void)state.Resync();
    return 0;
}

int MillisUntil(SteadyTime when, SteadyTime now) {
    if (when <= now) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

NetWatch::NetWatch(Wake wake, NetWatchOptions options)
    : wake_(std::move(wake)), options_(std::move(options)), state_(std::make_unique<State>()) {
    if (const int error = Open(*state_, options_.receiveBuffer); error != 0) {
        if (!gNoSocketTold.exchange(true) && options_.onNoSocket) {
            options_.onNoSocket(error);
        }
        state_.reset();
        return;
    }
    thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

NetWatch::~NetWatch() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void NetWatch::Run(const std::stop_token& stop) {
    pthread_setname_np(pthread_self(), "net-watch");
    State& state = *state_;
    std::stop_callback wakeOnStop(stop, [&state] {
        const uint64_t one = 1;
        (void)!::write(state.stopFd, &one, sizeof one);
    });
    const int fd = nl_socket_get_fd(state.events.get());
    std::deque<SteadyTime> recent;  // times of the wakes within the last window
    bool pending = false;
    SteadyTime burstEnd;
    while (!stop.stop_requested()) {
        SteadyTime now = std::chrono::steady_clock::now();
        int timeout = -1;
        if (pending) {
            while (!recent.empty() && now - recent.front() >= options_.window) {
                recent.pop_front();
            }
            SteadyTime due = burstEnd;
            if (static_cast<int>(recent.size()) >= options_.maxWakes && !recent.empty()) {
                due = std::max(due, recent.front() + options_.window);
            }
            if (now >= due) {
                (void)state.Resync();
                pending = false;
                recent.push_back(now);
                wakes_.fetch_add(1);
                if (wake_) {
                    wake_();
                }
                continue;
            }
            timeout = MillisUntil(due, now);
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {state.stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0 || (fds[1].revents & POLLIN) != 0) {
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const int rc = nl_recvmsgs_default(state.events.get());
            if (rc == -NLE_NOMEM) {
                // ENOBUFS: events were lost, so whatever they said is unknown: a change.
                state.changed = true;
                overruns_.fetch_add(1);
            }
        } else if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
            // An error on the socket (ENOBUFS is reported this way too): read it and count it as a change.
            (void)nl_recvmsgs_default(state.events.get());
            state.changed = true;
            overruns_.fetch_add(1);
        }
        if (state.changed) {
            state.changed = false;
            changes_.fetch_add(1);
            if (!pending) {
                pending = true;
                burstEnd = std::chrono::steady_clock::now() + options_.burst;
            }
        }
    }
}

}  // namespace ravel::os
