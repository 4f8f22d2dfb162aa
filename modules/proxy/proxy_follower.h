// The proxy client's work: reading the mapping table from its section until two reads agree, the
// mappings it follows, and its state file ("proxy-<account>.state" in the state folder).
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/segment_records.h"

namespace ravel::proxy {

// The mapping table: the first ten records of the "NatMapInfo" section.
using NatTable = std::array<NatMapEntry, kNatMapTableEntries>;

// One mapping the proxy follows: a table entry whose address is a dotted IPv4 address.
struct Mapping {
    int32_t channel = 0;
    std::string address;  // dotted IPv4
    std::string name;     // the entry's name text; control characters replaced by '?'
    int32_t firstValue = 0;
    int32_t secondValue = 0;
    int32_t thirdValue = 0;

    bool operator==(const Mapping&) const = default;
};

// The mappings of a table in entry order: the entries whose address text is a dotted IPv4 address (an
// entry without one holds no mapping). Reads each field within its bounds. Any thread.
std::vector<Mapping> MappingsOf(std::span<const NatMapEntry> table);

// Reads the table with readOnce until two reads in a row agree byte for byte, at most maxReads reads, so
// that a table being rewritten by its writer is not taken half old, half new. The agreed table; none when
// no two reads in a row agreed.
std::optional<NatTable> ReadStableTable(const std::function<NatTable()>& readOnce, int maxReads = 5);

// What the state file says.
struct State {
    bool following = false;         // "following" while it sees mappings, else "idle"
    std::vector<Mapping> mappings;  // at most kNatMapTableEntries
    std::string lastError;          // the last error seen (one line), empty when none
    std::string ended;              // why the proxy ended; empty while it runs
    pid_t pid = 0;                  // the proxy's process id
    pid_t clientPid = 0;            // the client that started it

    bool operator==(const State&) const = default;
};

// The state file's text: "key=value" lines ("state", "pid", "client", "mappings", one "mapping" line per
// mapping: channel, address, first, second and third value and the name, separated by blanks, "error",
// "ended"). Texts are one line each, of at most 255 bytes.
std::string FormatState(const State& state);

// Reads a state file's text (outside input: bounded; unknown keys and malformed mapping lines are
// skipped; at most kNatMapTableEntries mappings). None when the text is longer than kMaxStateText or has
// no "state" line.
inline constexpr size_t kMaxStateText = 16384;
std::optional<State> ParseState(std::string_view text);

// "proxy-<account>.state": the account name (its first 64 bytes) lower-cased, as section names ignore
// letter case; bytes other than letters, digits and ".-_@" written as '%' and two hex digits, so that no
// name leaves the state folder and no two names meet.
std::string StateFileName(std::string_view accountName);

// Receives the mappings whenever they change. The proxy only records them today; forwarding traffic
// through a relay of the service attaches here.
class MappingSink {
  public:
    virtual ~MappingSink() = default;
    // The mappings now seen (empty: none). Called on the proxy's one thread.
    virtual void Follow(const std::vector<Mapping>& mappings) = 0;
};

// Follows the table: each Cycle reads it, and when the mappings or the error changed, hands them to the
// sink and replaces the state file atomically. One thread.
class Follower {
  public:
    // readOnce reads the ten records once; statePath is the state file; sink may be null.
    Follower(std::function<NatTable()> readOnce, std::string statePath, pid_t pid, pid_t clientPid,
             MappingSink* sink = nullptr);

    // One read of the table (repeated until two reads agree). A table that never reads the same twice
    // keeps the mappings and records the error. Returns true when the state changed. The first cycle
    // always writes the state file; a write that failed is tried again at the next cycle.
    bool Cycle();
    // Records why the proxy ends (no mappings followed any more) and writes the state file a last time.
    void End(std::string_view why);

    const State& Current() const { return state_; }

  private:
    bool Store();

    std::function<NatTable()> readOnce_;
    std::string statePath_;
    MappingSink* sink_;
    State state_;
    bool written_ = false;  // the state file holds state_
    bool writeFailLogged_ = false;
};

}  // namespace ravel::proxy
