// The scripted DNS server: one UDP socket served by one thread, replies built from the scripts.
#include "tests/engine/probe/scripted_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace ravel::test {
namespace {

// Writes value as two bytes, high byte first, the DNS wire order: 0xC00C goes out as C0 then 0C.
void Put16(std::vector<uint8_t>& out, unsigned value) {
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

// Every lookup key (scripts_, counts_, askers_) passes through this, so Set, Queries, Askers and
// Serve match names without regard to case.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The question of a query: its dotted name and the offset just past its type and class. False when the
// query holds no readable question.
bool ReadQuestion(const std::vector<uint8_t>& query, std::string& name, size_t& end) {
    // A DNS header is 12 bytes and bytes 4–5 hold the question count; a query with no question
    // gets no reply.
    if (query.size() < 12 || ((query[4] << 8) | query[5]) < 1) {
        return false;
    }
    size_t pos = 12;
    name.clear();
    while (pos < query.size() && query[pos] != 0) {
        const size_t len = query[pos];
        // A label longer than 63 is refused, so a compression pointer (first byte 0xC0 or more) in
        // the question ends the read.
        if (len > 63 || pos + 1 + len > query.size()) {
            return false;
        }
        if (!name.empty()) {
            name += '.';
        }
        name.append(reinterpret_cast<const char*>(query.data()) + pos + 1, len);
        pos += 1 + len;
    }
    // pos sits on the zero that ends the name; that byte plus two for type and two for class gives
    // 5. A name that ran to the end of the buffer fails here too.
    if (pos + 5 > query.size()) {
        return false;
    }
    end = pos + 5;
    return true;
}

void PutRecord(std::vector<uint8_t>& out, const DnsRecordSpec& record) {
    // 0xC00C points at offset 12, where BuildDnsReply copies the question name right after the
    // header.
    if (record.name == "@") {
        Put16(out, 0xC00C);
    } else {
        const auto name = EncodeDnsName(record.name);
        out.insert(out.end(), name.begin(), name.end());
    }
    Put16(out, record.type);
    Put16(out, record.cls);
    // The TTL field is four bytes; this and the next line make 60 seconds.
    Put16(out, 0);
    Put16(out, 60);  // TTL
    Put16(out, static_cast<unsigned>(record.data.size()));
    out.insert(out.end(), record.data.begin(), record.data.end());
}

}  // namespace

DnsRecordSpec ARecord(const std::string& name, const std::string& dotted) {
    DnsRecordSpec record{name, 1, 1, std::vector<uint8_t>(4)};
    inet_pton(AF_INET, dotted.c_str(), record.data.data());
    return record;
}

DnsRecordSpec CnameRecord(const std::string& name, const std::string& target) {
    // Type 5 with the target in uncompressed wire form as its data.
    return {name, 5, 1, EncodeDnsName(target)};
}

std::vector<uint8_t> EncodeDnsName(const std::string& name) {
    std::vector<uint8_t> out;
    size_t start = 0;
    // For "a.b": the first dot is at 1, so 1 and 'a' go out and start becomes 2; no dot is left,
    // so 1 and 'b' go out; then the closing 0. An empty name gives only the 0.
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                   name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

std::vector<uint8_t> BuildDnsReply(const std::vector<uint8_t>& query, const DnsScript& script) {
    std::string name;
    size_t end = 0;
    if (!ReadQuestion(query, name, end)) {
        return {};
    }
    std::vector<uint8_t> out(query.begin(), query.begin() + 2);  // id
    // 0x8180 sets the reply, RD and RA bits; the rcode fills the low four bits, so rcode 3 gives
    // 0x8183.
    Put16(out, 0x8180 | (script.rcode & 0x0F));                  // reply, RD, RA
    Put16(out, 1);
    Put16(out, static_cast<unsigned>(script.answer.size()));
    Put16(out, static_cast<unsigned>(script.authority.size()));
    Put16(out, static_cast<unsigned>(script.additional.size()));
    // The question is copied byte for byte, so the reply's question name starts at offset 12,
    // where "@" records point.
    out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(end));
    for (const auto* section : {&script.answer, &script.authority, &script.additional}) {
        for (const auto& record : *section) {
            PutRecord(out, record);
        }
    }
    return out;
}

std::vector<uint8_t> BuildDnsReplyFor(const std::string& name, const DnsScript& script) {
    // The header stays zero apart from the question count, so the id is 0.
    std::vector<uint8_t> query(12, 0);
    query[5] = 1;  // one question
    const auto encoded = EncodeDnsName(name);
    query.insert(query.end(), encoded.begin(), encoded.end());
    // Type A, class IN.
    Put16(query, 1);
    Put16(query, 1);
    return BuildDnsReply(query, script);
}

ScriptedDnsServer::ScriptedDnsServer(const std::string& address) : address_(address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    socklen_t length = sizeof sin;
    // sin_port is zero, so bind picks a free port, and getsockname reads it back.
    if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length) != 0) {
        // fd_ stays -1, so ok() is false and no thread is started.
        close(fd);
        return;
    }
    port_ = ntohs(sin.sin_port);
    fd_ = fd;
    // Started last, once fd_ and port_ are set, because Serve reads fd_.
    thread_ = std::jthread([this](const std::stop_token& stop) { Serve(stop); });
}

ScriptedDnsServer::~ScriptedDnsServer() {
    if (thread_.joinable()) {
        // The thread is stopped and joined before the socket is closed, so Serve never polls a
        // closed descriptor; its 50 ms poll bounds the wait.
        thread_.request_stop();
        thread_.join();
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::string ScriptedDnsServer::endpoint() const {
    return address_ + ":" + std::to_string(port_);
}

void ScriptedDnsServer::Set(const std::string& name, DnsScript script) {
    std::lock_guard guard(lock_);
    scripts_[Lower(name)] = std::move(script);
}

void ScriptedDnsServer::Release() {
    // Replies are gathered under the lock and sent after it is released, so sendto never holds
    // lock_ while Serve waits for it.
    std::vector<std::pair<Held, DnsScript>> replies;
    {
        std::lock_guard guard(lock_);
        for (auto& held : held_) {
            const auto it = scripts_.find(held.name);
            DnsScript script =
                it != scripts_.end() ? it->second : DnsScript{DnsScript::Mode::Answer, 3, {}, {}, {}};
            replies.emplace_back(std::move(held), std::move(script));
        }
        held_.clear();
    }
    for (const auto& [held, script] : replies) {
        // SendReply ignores the mode, so a held name re-scripted as Silent is still answered here.
        SendReply(held.query, script, held.peer);
    }
}

int ScriptedDnsServer::Queries(const std::string& name) const {
    std::lock_guard guard(lock_);
    const auto it = counts_.find(Lower(name));
    return it != counts_.end() ? it->second : 0;
}

int ScriptedDnsServer::Askers(const std::string& name) const {
    std::lock_guard guard(lock_);
    const auto it = askers_.find(Lower(name));
    return it != askers_.end() ? static_cast<int>(it->second.size()) : 0;
}

bool ScriptedDnsServer::WaitForQueries(const std::string& name, int count, int timeoutMs) const {
    std::unique_lock guard(lock_);
    // The predicate is checked again after each notify from Serve; its value at the timeout is
    // what is returned.
    return arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        const auto it = counts_.find(Lower(name));
        return it != counts_.end() && it->second >= count;
    });
}

void ScriptedDnsServer::SendReply(const std::vector<uint8_t>& query, const DnsScript& script,
                                  const std::vector<uint8_t>& peer) {
    const auto reply = BuildDnsReply(query, script);
    if (!reply.empty()) {
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(peer.data()),
               static_cast<socklen_t>(peer.size()));
    }
}

void ScriptedDnsServer::Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        pollfd pfd{fd_, POLLIN, 0};
        // Timeouts and errors both loop again, so a stop request is seen within about 50 ms.
        if (poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        // A datagram longer than 1500 bytes is cut short by recvfrom.
        std::vector<uint8_t> query(1500);
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const ssize_t got =
            recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (got <= 0) {
            continue;
        }
        query.resize(static_cast<size_t>(got));
        std::string name;
        size_t end = 0;
        if (!ReadQuestion(query, name, end)) {
            continue;
        }
        name = Lower(name);
        std::vector<uint8_t> peerBytes(sizeof peer);
        std::memcpy(peerBytes.data(), &peer, sizeof peer);
        // Names with no script get an empty NXDOMAIN (rcode 3) answer.
        DnsScript script{DnsScript::Mode::Answer, 3, {}, {}, {}};
        {
            std::lock_guard guard(lock_);
            ++counts_[name];
            // An asker is the source port plus the query id; a resent query with the same port and
            // id adds nothing to the set.
            askers_[name].insert(std::to_string(ntohs(peer.sin_port)) + ":" +
                                 std::to_string((query[0] << 8) | query[1]));
            // The count rises and waiters wake before the script is read, so held and silent
            // queries count as well.
            arrived_.notify_all();
            if (const auto it = scripts_.find(name); it != scripts_.end()) {
                script = it->second;
            }
            if (script.mode == DnsScript::Mode::Hold) {
                held_.push_back({query, peerBytes, name});
                // Leaving the block here releases the lock; a held query is answered only by
                // Release.
                continue;
            }
        }
        // A Silent script is counted but gets no reply.
        if (script.mode == DnsScript::Mode::Answer) {
            SendReply(query, script, peerBytes);
        }
    }
}

}  // namespace ravel::test
