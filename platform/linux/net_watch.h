// NetWatch: watches the network state of the namespace it was made in over rtnetlink (libnl) and calls a
// wake function when something that decides the outside address changed: the IPv4 addresses of the links
// other than loopback, the default routes, or a link's up and carrier state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace ravel::os {

struct NetWatchOptions {
    // A burst of changes makes one wake, at most this long after its first change.
    std::chrono::milliseconds burst{40};
    // A flapping link is rate-limited: at most maxWakes wakes within any window; changes beyond that are
    // held and make one wake as soon as the window allows. One change of address often makes two or three
    // wakes (the new address, the old one's removal, the default route put back), so the limit leaves room
    // for a few changes in a row.
    std::chrono::milliseconds window{10000};
    int maxWakes = 10;
    // Receive buffer of the event socket, in bytes; events beyond it are lost (ENOBUFS), which counts as a
    // change after which the state is read again.
    int receiveBuffer = 1 << 20;
    // Called (on the constructing thread) with the errno value when no rtnetlink socket can be opened, once
    // per process: the caller logs it. May be empty.
    std::function<void(int error)> onNoSocket;
};

class NetWatch {
  public:
    using Wake = std::function<void()>;

    // Opens the watch in the calling thread's network namespace, reads the state it compares with, and
    // starts its thread ("net-watch"), which calls wake (on that thread; it must not block for long) once per
    // burst of changes. Not ignored: a new or removed IPv4 address of a link other than loopback (an
    // address in 127.0.0.0/8 never counts), a new or removed default route (other than of the local
    // table), a link coming up or going down (administratively or by its carrier), a link with such a state
    // removed, and lost events (ENOBUFS, after which the state is read again). Ignored: routes carrying our
    // protocol number (kRavelRouteProtocol) and other routes than default routes, an address or route
    // announced again as it was (lifetime renewals), links that change other properties. When no
    // rtnetlink socket can be opened, tells options.onNoSocket (once per process) and watches nothing
    // (Watching() false).
    explicit NetWatch(Wake wake, NetWatchOptions options = {});
    // Stops the thread and joins it (bounded: the thread's waits end on the stop at once).
    ~NetWatch();
    NetWatch(const NetWatch&) = delete;
    NetWatch& operator=(const NetWatch&) = delete;

    // True when the watch runs.
    bool Watching() const { return thread_.joinable(); }
    // Wakes so far, and changes seen so far (each counted change may share its wake with others). Any
    // thread.
    uint64_t Wakes() const { return wakes_.load(); }
    uint64_t Changes() const { return changes_.load(); }
    // Times events were lost (ENOBUFS). Any thread.
    uint64_t Overruns() const { return overruns_.load(); }

    struct State;  // what the watch compares with (net_watch.cpp)

  private:
    void Run(const std::stop_token& stop);

    Wake wake_;
    NetWatchOptions options_;
    std::unique_ptr<State> state_;
    std::atomic<uint64_t> wakes_{0};
    std::atomic<uint64_t> changes_{0};
    std::atomic<uint64_t> overruns_{0};
    std::jthread thread_;
};

}  // namespace ravel::os
