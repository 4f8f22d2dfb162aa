// A scripted DNS server on a loopback address for tests and benchmarks: a UDP socket whose replies each test
// writes (silence, held replies, rcodes, CNAME chains, records in any section), and a builder of DNS replies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ravel::test {

// One resource record of a scripted reply; data is the record data as it goes on the wire.
struct DnsRecordSpec {
    std::string name;  // dotted owner name; "@" stands for a compression pointer to the question name
    uint16_t type = 1;
    uint16_t cls = 1;
    std::vector<uint8_t> data;
};

DnsRecordSpec ARecord(const std::string& name, const std::string& dotted);
DnsRecordSpec CnameRecord(const std::string& name, const std::string& target);

// What the server does with a query for one name.
struct DnsScript {
    enum class Mode { Answer, Silent, Hold };
    Mode mode = Mode::Answer;
    unsigned rcode = 0;
    std::vector<DnsRecordSpec> answer, authority, additional;
};

// The wire form of a name ("a.b" -> 1 a 1 b 0).
std::vector<uint8_t> EncodeDnsName(const std::string& name);

// A reply to query (its id and question copied) with the script's rcode and records; empty when the query
// has no readable question.
std::vector<uint8_t> BuildDnsReply(const std::vector<uint8_t>& query, const DnsScript& script);

// A reply with id 0 to a question for name, built without a query (parser tests).
std::vector<uint8_t> BuildDnsReplyFor(const std::string& name, const DnsScript& script);

class ScriptedDnsServer {
  public:
    // Binds UDP address:0 (a free port) and starts serving. Names without a script get NXDOMAIN.
    explicit ScriptedDnsServer(const std::string& address);
    ~ScriptedDnsServer();
    ScriptedDnsServer(const ScriptedDnsServer&) = delete;
    ScriptedDnsServer& operator=(const ScriptedDnsServer&) = delete;

    bool ok() const { return fd_ >= 0; }
    // "address:port", as a resolv.conf line of the tests names it.
    std::string endpoint() const;

    // Sets the script for name (compared without regard to case).
    void Set(const std::string& name, DnsScript script);
    // Answers every held query with the script of its name as it stands now (Hold counts as Answer).
    void Release();
    // Queries received for name so far.
    int Queries(const std::string& name) const;
    // Distinct askers of name so far: queries from different sockets or with different ids (a resent
    // query counts once).
    int Askers(const std::string& name) const;
    // Waits until at least count queries for name arrived; false after timeoutMs.
    bool WaitForQueries(const std::string& name, int count, int timeoutMs) const;

  private:
    struct Held {
        std::vector<uint8_t> query;
        std::vector<uint8_t> peer;  // sockaddr_in bytes
        std::string name;
    };
    void Serve(const std::stop_token& stop);
    void SendReply(const std::vector<uint8_t>& query, const DnsScript& script,
                   const std::vector<uint8_t>& peer);

    int fd_ = -1;
    std::string address_;
    uint16_t port_ = 0;
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::map<std::string, DnsScript> scripts_;
    std::map<std::string, int> counts_;
    std::map<std::string, std::set<std::string>> askers_;
    std::vector<Held> held_;
    std::jthread thread_;
};

}  // namespace ravel::test
