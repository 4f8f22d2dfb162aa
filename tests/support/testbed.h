// The network test bed (tools/testbed/testbed.sh) for one test: brought up in the constructor, removed in
// the destructor, with the calls a test needs (values, outside address, control, running in a namespace).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/mini_http.h"
#include "tests/support/net_probe.h"

namespace ravel::test {

// A program that a test started (TestBed::Spawn), in a process group of its own. Destroying the object
// kills the group (SIGKILL) and reaps the program unless Wait or Stop has reaped it already.
class SpawnedProcess {
  public:
    SpawnedProcess() = default;
    explicit SpawnedProcess(pid_t pid) : pid_(pid) {}
    ~SpawnedProcess();
    SpawnedProcess(SpawnedProcess&& other) noexcept;
    SpawnedProcess& operator=(SpawnedProcess&& other) noexcept;
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // True when a program was started (it may have ended since).
    bool ok() const { return pid_ > 0; }
    // Its process id (also once reaped, for messages); -1 when none was started.
    pid_t pid() const { return pid_; }
    // True once Wait or Stop has reaped it.
    bool reaped() const { return exitCode_.has_value(); }
    // Waits at most timeoutMs for the program to end and reaps it. Its exit code (128 + signal when a signal
    // ended it), or none while it still runs.
    std::optional<int> Wait(int timeoutMs);
    // Sends sig to the program's process group; false when it has been reaped or the signal failed.
    bool Signal(int sig) const;
    // SIGTERM to the process group, SIGKILL when the program has not ended within graceMs; reaps it and
    // returns its exit code as Wait does (-1 when none was started).
    int Stop(int graceMs = 5000);

  private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

class TestBed {
  public:
    struct Options {
        bool loopback = false;  // refsvc on 127.x addresses instead of namespaces
        std::string outside;    // first outside address of the router (default 203.0.113.10)
        std::string accounts;   // accounts file (default: the staged one)
        // Router hops of the carrier between the NAT router and the public side, nearest the router
        // first (namespaces only).
        std::vector<std::string> carriers;
        // No NAT router: the client host holds the outside address itself (namespaces only).
        bool direct = false;
    };

    // Brings a bed up with this test process as its owner (the bed removes itself if the process dies).
    explicit TestBed(const Options& options);
    TestBed() : TestBed(Options{}) {}
    // Removes the bed: processes, namespaces, /etc/netns entries and files.
    ~TestBed();
    TestBed(const TestBed&) = delete;
    TestBed& operator=(const TestBed&) = delete;

    // Empty when this process can build beds in namespaces; otherwise the reason why not.
    static std::string NamespacesUnavailable();
    // The test bed script.
    static std::string Script();

    bool ok() const { return !values_.empty(); }
    const std::string& error() const { return error_; }
    // A value of the bed's description: BED, MODE, API1, API2, DNS, DNS_PORT, OUTSIDE, NS_CLIENT,
    // NS_PUBLIC, NS_ROUTER, CLIENT_ADDR, CONTROL, STATE_DIR ... (empty when absent).
    std::string Value(const std::string& key) const;
    // Gives the router a new outside address (a direct bed: the client host; loopback mode: refsvc's echo
    // address).
    bool SetOutsideAddress(const std::string& addr);
    // Makes the router answer every echo request from the lan itself (on) or forward them again (off).
    bool SetIcmpIntercept(bool on);
    // The tunnel link of the client host (testbed.sh tunnel): up makes it when missing and gives it its
    // carrier; down takes its carrier away. SetTunnelAddress gives it addr (prefix /24 unless given) in
    // place of its IPv4 addresses. Namespaces only.
    bool Tunnel(bool up, const std::string& link = "Ravel");
    bool SetTunnelAddress(const std::string& addr, const std::string& link = "Ravel");
    // Opens the ICMP datagram socket to every group in the namespace "client", "public" or "router"
    // (net.ipv4.ping_group_range); a new namespace allows it to none.
    bool AllowDatagramPing(const std::string& where);
    // The submissions refsvc accepted (reply "00"), oldest first: each one's domain text (the request's
    // "domain" value) and refsvc's time of it (seconds since the epoch).
    struct Submission {
        std::string domain;
        double time = 0;
    };
    std::vector<Submission> AcceptedSubmissions() const;
    // refsvc's time of the first accepted submission whose domain text carries address; 0 when none.
    double AcceptedAt(const std::string& address) const;
    // One request to refsvc's control interface.
    HttpReply Control(const std::string& method, const std::string& path, const std::string& body = {}) const;
    // Runs fn in the namespace "client", "public" or "router" of the bed (loopback mode: here).
    bool In(const std::string& where, const std::function<void()>& fn) const;
    // Starts argv (argv[0] a path, or a name found through PATH) in the namespace "client", "public" or
    // "router" of the bed (loopback mode: here) through "testbed.sh exec", so the bed's resolv.conf and
    // hosts apply there. The program gets this process's environment (RAVEL_STATE_DIR, RAVEL_SHM_PREFIX,
    // RAVEL_SESSION_ID ...) with extraEnv ("NAME=value") put over it; standard input is /dev/null, standard
    // output and error go to outputPath (created or truncated) or, when empty, stay this process's. The
    // returned process is not ok() when it could not be started (ADD_FAILURE says why).
    SpawnedProcess Spawn(const std::string& where, const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv = {},
                         const std::string& outputPath = {}) const;

  private:
    std::map<std::string, std::string> values_;
    std::string error_;
};

}  // namespace ravel::test

// Skips the test when namespaces cannot be made here, with the reason; in CI (CI=true) fails it instead.
#define RAVEL_REQUIRE_NAMESPACES()                                                   \
    do {                                                                             \
        const std::string whyNot_ = ::ravel::test::TestBed::NamespacesUnavailable(); \
        if (!whyNot_.empty()) {                                                      \
            if (::ravel::test::InCi()) {                                             \
                FAIL() << "CI must be able to make network namespaces: " << whyNot_; \
            }                                                                        \
            GTEST_SKIP() << "network namespaces unavailable: " << whyNot_;           \
        }                                                                            \
    } while (0)
