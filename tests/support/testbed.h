// The network test bed (tools/testbed/testbed.sh) for one test: brought up in the constructor, removed in
// the destructor, with the calls a test needs (values, outside address, control, running in a namespace).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "tests/support/mini_http.h"
#include "tests/support/net_probe.h"

namespace ravel::test {

class TestBed {
  public:
    struct Options {
        bool loopback = false;  // refsvc on 127.x addresses instead of namespaces
        std::string outside;    // first outside address of the router (default 203.0.113.10)
        std::string accounts;   // accounts file (default: the staged one)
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
    // Gives the router a new outside address (loopback mode: refsvc's echo address).
    bool SetOutsideAddress(const std::string& addr);
    // One request to refsvc's control interface.
    HttpReply Control(const std::string& method, const std::string& path, const std::string& body = {}) const;
    // Runs fn in the namespace "client", "public" or "router" of the bed (loopback mode: here).
    bool In(const std::string& where, const std::function<void()>& fn) const;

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
