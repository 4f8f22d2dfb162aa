// The proxy client's table reading, mappings and state file.
#include "modules/proxy/proxy_follower.h"

#include <charconv>
#include <cstring>
#include <utility>

#include "base/text_util.h"
#include "platform/linux/files.h"
#include "platform/log.h"
#include "platform/utility.h"

namespace ravel::proxy {
namespace {

constexpr size_t kMaxAccountInName = 64;
constexpr size_t kMaxTextBytes = 255;  // a name, an error, a reason: the table's name field and no more

// One line of text of at most kMaxTextBytes bytes (cut between characters): control characters (line
// ends included) become '?'.
std::string OneLine(std::string_view text) {
    std::string out(CutUtf8(text, kMaxTextBytes));
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = '?';
        }
    }
    return out;
}

template <typename Int>
bool ParseInt(std::string_view text, Int& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

// The next blank-separated word of text from at (moved past it and its blank); empty at the end.
std::string_view NextWord(std::string_view text, size_t& at) {
    const size_t blank = text.find(' ', at);
    const size_t stop = blank == std::string_view::npos ? text.size() : blank;
    const std::string_view word = text.substr(at, stop - at);
    at = blank == std::string_view::npos ? text.size() : blank + 1;
    return word;
}

std::optional<Mapping> ParseMapping(std::string_view text) {
    Mapping m;
    size_t at = 0;
    if (!ParseInt(NextWord(text, at), m.channel)) {
        return std::nullopt;
    }
    m.address = std::string(NextWord(text, at));
    if (!IsDottedIPv4(m.address) || !ParseInt(NextWord(text, at), m.firstValue) ||
        !ParseInt(NextWord(text, at), m.secondValue) || !ParseInt(NextWord(text, at), m.thirdValue)) {
        return std::nullopt;
    }
    m.name = OneLine(text.substr(at));
    return m;
}

}  // namespace

std::vector<Mapping> MappingsOf(std::span<const NatMapEntry> table) {
    std::vector<Mapping> out;
    for (const auto& entry : table.first(std::min(table.size(), kNatMapTableEntries))) {
        if (!IsDottedIPv4(entry.Address())) {
            continue;
        }
        Mapping m;
        m.channel = entry.channel;
        m.address = std::string(entry.Address());
        m.name = OneLine(entry.Name());
        m.firstValue = entry.firstValue;
        m.secondValue = entry.secondValue;
        m.thirdValue = entry.thirdValue;
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<NatTable> ReadStableTable(const std::function<NatTable()>& readOnce, int maxReads) {
    if (maxReads < 2) {
        return std::nullopt;
    }
    NatTable last = readOnce();
    for (int read = 1; read < maxReads; ++read) {
        const NatTable next = readOnce();
        if (std::memcmp(&last, &next, sizeof last) == 0) {
            return next;
        }
        last = next;
    }
    return std::nullopt;
}

std::string FormatState(const State& state) {
    std::string out;
    out += "state=";
    out += state.following ? "following" : "idle";
    out += "\npid=" + std::to_string(state.pid);
    out += "\nclient=" + std::to_string(state.clientPid);
    out += "\nmappings=" + std::to_string(state.mappings.size());
    for (const auto& m : state.mappings) {
        out += "\nmapping=" + std::to_string(m.channel) + " " + m.address + " " +
               std::to_string(m.firstValue) + " " + std::to_string(m.secondValue) + " " +
               std::to_string(m.thirdValue) + " " + OneLine(m.name);
    }
    out += "\nerror=" + OneLine(state.lastError);
    out += "\nended=" + OneLine(state.ended);
    out += "\n";
    return out;
}

std::optional<State> ParseState(std::string_view text) {
    if (text.size() > kMaxStateText) {
        return std::nullopt;
    }
    State state;
    bool sawState = false;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "state" && (value == "following" || value == "idle")) {
            state.following = value == "following";
            sawState = true;
        } else if (key == "pid") {
            (void)ParseInt(value, state.pid);
        } else if (key == "client") {
            (void)ParseInt(value, state.clientPid);
        } else if (key == "mapping" && state.mappings.size() < kNatMapTableEntries) {
            if (auto m = ParseMapping(value)) {
                state.mappings.push_back(std::move(*m));
            }
        } else if (key == "error") {
            state.lastError = OneLine(value);
        } else if (key == "ended") {
            state.ended = OneLine(value);
        }
    }
    if (!sawState) {
        return std::nullopt;
    }
    return state;
}

std::string StateFileName(std::string_view accountName) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name = "proxy-";
    for (const char c : accountName.substr(0, kMaxAccountInName)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c >= 'A' && c <= 'Z') {
            name += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
                   c == '@') {
            name += c;
        } else {
            name += '%';
            name += kHex[byte >> 4];
            name += kHex[byte & 0x0f];
        }
    }
    return name + ".state";
}

Follower::Follower(std::function<NatTable()> readOnce, std::string statePath, pid_t pid, pid_t clientPid,
                   MappingSink* sink)
    : readOnce_(std::move(readOnce)), statePath_(std::move(statePath)), sink_(sink) {
    state_.pid = pid;
    state_.clientPid = clientPid;
}

bool Follower::Cycle() {
    State next = state_;
    if (const auto table = ReadStableTable(readOnce_)) {
        next.mappings = MappingsOf(*table);
        next.following = !next.mappings.empty();
    } else {
        next.lastError = "the table never read the same twice";
    }
    const bool changed = next != state_;
    if (changed) {
        if (next.mappings != state_.mappings) {
            RAVEL_LOG(Ravel, 2, "ZURizUveviDavari\tFollow mappings[%zu] first[%s]\n", next.mappings.size(),
                      next.mappings.empty() ? "" : next.mappings.front().address.c_str());
            if (sink_ != nullptr) {
                sink_->Follow(next.mappings);
            }
        }
        if (next.lastError != state_.lastError) {
            RAVEL_LOG(Ravel, 1, "ZURizUveviDavari\tError[%s]\n", next.lastError.c_str());
        }
        state_ = std::move(next);
        written_ = false;
    }
    if (!written_) {
        written_ = Store();
    }
    return changed;
}

void Follower::End(std::string_view why) {
    state_.ended = std::string(why);
    state_.following = false;
    state_.mappings.clear();
    if (sink_ != nullptr) {
        sink_->Follow(state_.mappings);
    }
    written_ = Store();
}

bool Follower::Store() {
    if (os::AtomicReplaceFile(statePath_, FormatState(state_))) {
        writeFailLogged_ = false;
        return true;
    }
    if (!writeFailLogged_) {
        RAVEL_LOG(Ravel, 1, "ZURizUveviDavari\tcannot write the state file[%s]\n", statePath_.c_str());
        writeFailLogged_ = true;
    }
    return false;
}

}  // namespace ravel::proxy
