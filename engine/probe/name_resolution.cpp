// Name resolution: per-server A queries, the live lookup over the configured name servers, the name cache
// with its background refreshes, and the system resolver.
#include "engine/probe/name_resolution.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "engine/probe/name_cache.h"
#include "platform/linux/dns_query.h"
#include "platform/log.h"
#include "platform/utility.h"

namespace ravel {
namespace {

// Refreshes running at once; a caller beyond this does its lookup on its own thread.
constexpr size_t kMaxRefreshes = 16;

bool Contains(const std::vector<std::string>& list, std::string_view address) {
    return std::find(list.begin(), list.end(), address) != list.end();
}

// Skips empty addresses and repeats while keeping the order in which addresses were first seen.
void AddUnique(std::vector<std::string>& list, const std::string& address) {
    if (!address.empty() && !Contains(list, address)) {
        list.push_back(address);
    }
}

// The dotted address and port of a name server text: "a.b.c.d", "a.b.c.d:port" or a name that the system
// resolver turns into its first address.
bool ServerEndpoint(const std::string& server, std::string& ip, uint16_t& port) {
    std::string host;
    // 53 is used as the port when the text names none; malformed text or an empty host fails.
    if (!SplitHostPort(server, 53, host, port) || host.empty()) {
        return false;
    }
    if (IsDottedIPv4(host)) {
        ip = host;
        return true;
    }
    int error = 0;
    // The resolver's error code is not looked at; only an empty result counts as failure, and only
    // the first address is used.
    const auto addresses = os::SystemResolveIPv4(host, error);
    if (addresses.empty()) {
        return false;
    }
    ip = addresses.front();
    return true;
}

// One query to one server. Returns the answered NOERROR reply, or none (the failure is logged).
std::optional<DnsReply> SendQuery(const std::string& server, const std::string& host,
                                  const std::stop_token& stop) {
    std::string ip;
    uint16_t port = 0;
    if (!ServerEndpoint(server, ip, port)) {
        RAVEL_LOG(Ravel, 2, "DnsQuery Failed: %s\n", "the name server's address is unknown");
        return std::nullopt;
    }
    auto result = os::QueryA(ip, port, host, stop);
    if (!result.error.empty() || !result.reply) {
        RAVEL_LOG(Ravel, 2, "DnsQuery Failed: %s\n", result.error.c_str());
        return std::nullopt;
    }
    return result.reply;
}

// SendQuery, logged as an attempt first.
std::optional<DnsReply> AskServer(const std::string& server, const std::string& host,
                                  const std::stop_token& stop) {
    RAVEL_LOG(Ravel, 2, "Try to resolve: %s from name server:%s\n", host.c_str(), server.c_str());
    return SendQuery(server, host, stop);
}

// Adds the answer-section A records of one server's reply to list. Returns the number of such records
// (duplicates included), or -1 when the query failed.
int QueryServerInto(const std::string& server, const std::string& host, std::vector<std::string>& list,
                    const std::stop_token& stop) {
    const auto reply = AskServer(server, host, stop);
    if (!reply) {
        return -1;
    }
    int found = 0;
    for (const auto& record : reply->aRecords) {
        // Records from other sections are skipped. found counts each answer record even when
        // AddUnique drops it as a repeat, so a reply with only known addresses still ends the
        // server loop in LiveLookup.
        if (record.section == DnsSection::Answer) {
            AddUnique(list, record.address);
            ++found;
        }
    }
    return found;
}

int LiveLookup(const std::string& host, std::vector<std::string>& list, bool clear,
               const std::stop_token& stop) {
    if (clear) {
        list.clear();
    }
    if (host.empty()) {
        return 0;
    }
    // When CUtility::IsDebugEnabled() is true, the system resolver takes the place of the
    // configured name servers.
    if (CUtility::IsDebugEnabled()) {
        return ResolveWithSystemResolver(host, list);
    }
    std::vector<std::string> servers;
    GetDNSServers(servers);
    // Servers are tried in their configured order; one that fails or has no answer record passes
    // the query on to the next.
    for (const auto& server : servers) {
        // A stop is noticed between servers; the query in progress also gets the token.
        if (stop.stop_requested()) {
            break;
        }
        if (QueryServerInto(server, host, list, stop) > 0) {
            break;
        }
    }
    // The count includes entries that were already in list when clear is false.
    return static_cast<int>(list.size());
}

// One background refresh of one name; its owner joins its thread.
struct Refresh {
    // Shared by its owner and its own thread, which holds a shared_ptr copy, so it outlives its
    // removal from the running list.
    explicit Refresh(std::string name) : host(std::move(name)) {}

    bool Done() {
        std::lock_guard guard(lock);
        return done;
    }
    void Wait() {
        std::unique_lock guard(lock);
        // The predicate also covers a MarkDone that ran before Wait was called, and spurious
        // wakeups.
        ended.wait(guard, [this] { return done; });
    }
    void MarkDone() {
        std::lock_guard guard(lock);
        done = true;
        ended.notify_all();
    }

    const std::string host;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::jthread thread;  // touched only by the owner
};

void RunRefresh(const std::stop_token& stop, const std::string& host) {
    RAVEL_LOG(Ravel, 2, "RobustResolveDNSNamesThread is start! \n");
    std::vector<std::string> addresses;
    LiveLookup(host, addresses, true, stop);
    if (stop.stop_requested()) {
        // Stopped part-way: the answer may be incomplete, so the cache keeps what it had.
    } else if (!addresses.empty()) {
        // Only a finished lookup with at least one address replaces the cached value.
        WriteNameCache(host, addresses);
    } else {
        RAVEL_LOG(Ravel, 2, "RobustResolveDNSNamesThread ResolveDNSNames error !\n");
    }
    RAVEL_LOG(Ravel, 2, "RobustResolveDNSNamesThread is end! \n");
}

// Owns the refresh threads: starts at most one per name, reaps finished ones, joins all at the end.
class RefreshOwner {
  public:
    RefreshOwner() = default;
    ~RefreshOwner() { Finish(true); }
    RefreshOwner(const RefreshOwner&) = delete;
    RefreshOwner& operator=(const RefreshOwner&) = delete;

    // The running refresh of host, or a new one; none when too many run.
    std::shared_ptr<Refresh> Start(const std::string& host) {
        // Declared before the guard, so these threads are destroyed, and so joined, only after the
        // lock is released.
        std::vector<std::jthread> finished;  // joined after the lock is released
        std::lock_guard guard(lock_);
        for (auto it = running_.begin(); it != running_.end();) {
            // A thread marked done has finished RunRefresh, so joining it hardly waits.
            if ((*it)->Done()) {
                finished.push_back(std::move((*it)->thread));
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        // A second caller for the same host shares the running refresh instead of starting
        // another.
        for (const auto& refresh : running_) {
            if (refresh->host == host) {
                return refresh;
            }
        }
        // With kMaxRefreshes (16) refreshes running, null tells the caller to do the lookup
        // itself.
        if (running_.size() >= kMaxRefreshes) {
            return nullptr;
        }
        auto refresh = std::make_shared<Refresh>(host);
        // MarkDone runs only after RunRefresh has returned, so done means the cache write, if any,
        // has happened.
        refresh->thread = std::jthread([refresh](const std::stop_token& stop) {
            // The name fits Linux's 16-byte thread name limit, terminator included.
            pthread_setname_np(pthread_self(), "ravel-namecache");
            RunRefresh(stop, refresh->host);
            refresh->MarkDone();
        });
        running_.push_back(refresh);
        return refresh;
    }

    void Finish(bool cancel) {
        std::vector<std::shared_ptr<Refresh>> all;
        {
            std::lock_guard guard(lock_);
            // Emptying the list under the lock lets later Start calls begin anew; the joins happen
            // outside the lock so Start is not blocked meanwhile.
            all.swap(running_);
        }
        if (cancel) {
            for (const auto& refresh : all) {
                // A stopped refresh leaves the cache as it was, so Finish(true) may end without
                // new addresses being written.
                refresh->thread.request_stop();
            }
        }
        for (const auto& refresh : all) {
            if (refresh->thread.joinable()) {
                refresh->thread.join();
            }
        }
    }

  private:
    std::mutex lock_;
    std::vector<std::shared_ptr<Refresh>> running_;
};

RefreshOwner& Owner() {
    // Built on first use; its destructor at exit cancels and joins any refresh that still runs.
    static RefreshOwner owner;
    return owner;
}

}  // namespace

int GetDNSServers(std::vector<std::string>& servers) {
    int error = 0;
    if (!os::ReadNameServers(servers, error)) {
        RAVEL_LOG(Ravel, 2, "GetNetworkParams failed with error: %d\n", error);
        // 0 here cannot be told apart from a system with no name servers configured.
        return 0;
    }
    RAVEL_LOG(Ravel, 2, "DNS Servers:\n");
    for (const auto& server : servers) {
        RAVEL_LOG(Ravel, 2, "\t%s\n", server.c_str());
    }
    return static_cast<int>(servers.size());
}

int ResolveFromDNSServer(const std::string& server, const std::string& host, std::vector<std::string>& list,
                         bool clear) {
    if (clear) {
        list.clear();
    }
    if (server.empty() || host.empty()) {
        RAVEL_LOG(Ravel, 2, "Invalid parameters for %s\n", "nslookup");
        return 0;
    }
    // A failed query gives 0; otherwise the count includes entries list already held.
    if (QueryServerInto(server, host, list, {}) < 0) {
        return 0;
    }
    return static_cast<int>(list.size());
}

int QueryNameServer(const std::string& server, const std::string& host, std::string& address) {
    RAVEL_LOG(Ravel, 2, "Try to resolve: %s from name server:%s\n", host.c_str(), server.c_str());
    address.clear();
    if (server.empty() || host.empty()) {
        return -1;
    }
    const auto reply = SendQuery(server, host, {});
    if (!reply) {
        return -1;
    }
    // The first A record of any section is taken. A reply without one still returns 0, leaving
    // address empty.
    if (!reply->aRecords.empty()) {
        address = reply->aRecords.front().address;
    }
    return 0;
}

int ResolveWithSystemResolver(const std::string& host, std::vector<std::string>& list) {
    int error = 0;
    const auto addresses = os::SystemResolveIPv4(host, error);
    // The error is only logged; any addresses returned are still added.
    if (error != 0) {
        RAVEL_LOG(Ravel, 2, "gethostbyname failed with lasterror:%u\n", static_cast<unsigned>(error));
    }
    for (const auto& address : addresses) {
        AddUnique(list, address);
    }
    return static_cast<int>(list.size());
}

int ResolveDNSNames(const std::string& host, std::vector<std::string>& list, bool clear) {
    return LiveLookup(host, list, clear, {});
}

int RobustResolveDNSName(const std::string& host, std::vector<std::string>& list, bool clear) {
    if (clear) {
        list.clear();
    }
    std::vector<std::string> live;
    // A separate list means the cache receives only fresh addresses, never entries the caller
    // passed in. An empty host finds nothing here and skips the cache too.
    if (LiveLookup(host, live, true, {}) > 0) {
        WriteNameCache(host, live);
        for (const auto& address : live) {
            AddUnique(list, address);
        }
        return static_cast<int>(list.size());
    }
    if (!host.empty()) {
        // The cache is read only when the live lookup found nothing.
        ReadNameCache(host, list, false);
    }
    return static_cast<int>(list.size());
}

int GetDNSAddressesFromNameCache(const std::string& host, std::vector<std::string>& list, bool clear) {
    // An empty host returns before list is cleared, even when clear is set.
    if (host.empty()) {
        RAVEL_LOG(Ravel, 2, "HostName is Empty! \n");
        return 0;
    }
    if (clear) {
        list.clear();
    }
    const size_t cached = ReadNameCache(host, list, false);
    RAVEL_LOG(Ravel, 2, "GetDNSAddressesFromNameCache[%d] befor\n", static_cast<int>(list.size()));
    // A refresh starts even on a cache hit, so the next call sees newer addresses while this one
    // returns at once.
    const auto refresh = Owner().Start(host);
    // cached counts only entries appended by this read, not ones list already held.
    if (cached == 0) {
        if (refresh) {
            refresh->Wait();
        } else {
            // With no free refresh slot the lookup runs on this thread, without a stop token.
            RunRefresh({}, host);
        }
        // When the refresh wrote nothing, this read adds nothing and the result may be 0.
        ReadNameCache(host, list, false);
    }
    RAVEL_LOG(Ravel, 2, "GetDNSAddressesFromNameCache[%d] after\n", static_cast<int>(list.size()));
    return static_cast<int>(list.size());
}

std::string ResolveToIP(std::string_view nameOrAddress) {
    if (nameOrAddress.empty()) {
        return {};
    }
    if (IsDottedIPv4(nameOrAddress)) {
        // A dotted address is returned unchanged, without a lookup.
        return std::string(nameOrAddress);
    }
    int error = 0;
    const auto addresses = os::SystemResolveIPv4(std::string(nameOrAddress), error);
    if (addresses.empty()) {
        RAVEL_LOG(Ravel, 2, "gethostbyname failed with lasterror:%u\n", static_cast<unsigned>(error));
        return {};
    }
    // Only the first address of the system resolver's answer is used.
    return addresses.front();
}

void FinishNameCacheRefreshes(bool cancel) {
    // With cancel false, this waits until every running refresh has finished its lookup and cache
    // write.
    Owner().Finish(cancel);
}

}  // namespace ravel
