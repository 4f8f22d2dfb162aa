// Name resolution of the service's host names: A queries sent straight to the configured name servers (no
// hosts file), the name cache that keeps every answer for later starts, and the system resolver where the
// diagnostic mode or a plain name-to-address step asks for it. IPv4 only; addresses are dotted texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravel {

// The configured name servers (resolv.conf: $RAVEL_RESOLV_CONF or /etc/resolv.conf), in file order, at most
// three; servers is emptied first. Logs "DNS Servers:" and each server. Returns the count; 0 when the file
// cannot be read (logged). Any thread.
int GetDNSServers(std::vector<std::string>& servers);

// One A query for host to the one name server (a dotted address, optionally ":port", or a name that the
// system resolver turns into its first address). Every A record of the answer section adds its address
// unless the list holds it already. list is emptied first when clear. Returns the size of the list, or 0
// when a parameter is empty or the query failed (timed out, NXDOMAIN, SERVFAIL ...; logged). Bounded by the
// query's time-outs (about 3 s for a silent server). Any thread.
int ResolveFromDNSServer(const std::string& server, const std::string& host, std::vector<std::string>& list,
                         bool clear);

// One uncached A query for host to server (as above); address receives the first A record of the reply,
// from whichever section, or stays empty when it has none. Returns 0 when the server answered with NOERROR,
// -1 when a parameter is empty or the query failed (logged). Any thread.
int QueryNameServer(const std::string& server, const std::string& host, std::string& address);

// The live lookup: asks the configured name servers in order and stops at the first one whose answer holds
// an address (normal mode), or asks the system resolver (diagnostic mode: the debug flag file, which also
// honours /etc/hosts). list is emptied first when clear; addresses already in it are not added again.
// Returns the size of the list; 0 for an empty host. Any thread.
int ResolveDNSNames(const std::string& host, std::vector<std::string>& list, bool clear);

// What the diagnostic mode does in ResolveDNSNames: the system resolver's addresses of host, added unless
// already in list. Returns the size of the list. Any thread.
int ResolveWithSystemResolver(const std::string& host, std::vector<std::string>& list);

// The live lookup; when it finds an address, the result replaces the name cache entry of host and its size
// is returned; otherwise list receives what the name cache holds (emptied first when clear) and its size
// is returned. Any thread.
int RobustResolveDNSName(const std::string& host, std::vector<std::string>& list, bool clear);

// Answers from the name cache at once and refreshes the entry in the background (one refresh per name at
// a time); only when the cache holds nothing for host does it wait for that refresh (bounded by the
// lookup's time-outs) and read the cache again. Returns the number of addresses in list; 0 for an empty
// host. Any thread.
int GetDNSAddressesFromNameCache(const std::string& host, std::vector<std::string>& list, bool clear);

// A dotted address for a name or address text: empty stays empty, a dotted IPv4 address is returned as it
// stands, anything else is resolved by the system resolver (first address); empty when that fails. Any
// thread.
std::string ResolveToIP(std::string_view nameOrAddress);

// The owner's end of the background refreshes: waits for every refresh that runs. With cancel, asks them
// to stop first; a stopped refresh writes nothing and ends at its next check (within about 100 ms while it
// queries name servers; the system resolver of the diagnostic mode runs to its own time-out). Refreshes may
// start again afterwards. Called at shutdown (and by tests); also run when the process exits. Any thread.
void FinishNameCacheRefreshes(bool cancel);

}  // namespace ravel
