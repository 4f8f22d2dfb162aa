// The network test bed for one test.
#include "tests/support/testbed.h"

#include <unistd.h>

#include <atomic>
#include <sstream>

#include "tests/support/test_env.h"

namespace ravel::test {

std::string TestBed::Script() {
    return std::string(RAVEL_TEST_SOURCE_DIR) + "/tools/testbed/testbed.sh";
}

std::string TestBed::NamespacesUnavailable() {
    if (geteuid() != 0) {
        return "not root (namespaces, veth links and nftables need root)";
    }
    if (access("/usr/sbin/nft", X_OK) != 0) {
        return "nft (package nftables) is not installed";
    }
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) {
        return "dnsmasq (package dnsmasq-base) is not installed";
    }
    const std::string probe = "rvbp" + std::to_string(getpid());
    std::string out;
    if (RunCommand({"/usr/sbin/ip", "netns", "add", probe}, &out) != 0) {
        return "ip netns add failed: " + out;
    }
    RunCommand({"/usr/sbin/ip", "netns", "del", probe});
    return {};
}

TestBed::TestBed(const Options& options) {
    static std::atomic<int> counter{0};
    std::ostringstream name;
    name << "t" << std::hex << getpid() << "n" << std::dec << counter++;
    std::vector<std::string> args = {"/bin/bash",
                                     Script(),
                                     "up",
                                     "--name",
                                     name.str(),
                                     "--owner",
                                     std::to_string(getpid()),
                                     "--refsvc",
                                     StageDir() + "/refsvc"};
    if (options.loopback) {
        args.emplace_back("--loopback");
    }
    if (!options.outside.empty()) {
        args.insert(args.end(), {"--outside", options.outside});
    }
    if (!options.accounts.empty()) {
        args.insert(args.end(), {"--accounts", options.accounts});
    }
    std::string out;
    const int rc = RunCommand(args, &out);
    std::map<std::string, std::string> values;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0 &&
            line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == eq) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    if (rc != 0 || values.count("BED") == 0) {
        error_ = "testbed.sh up failed (" + std::to_string(rc) + "): " + out;
        return;
    }
    values_ = std::move(values);
}

TestBed::~TestBed() {
    if (ok()) {
        RunCommand({"/bin/bash", Script(), "down", Value("BED")});
    }
}

std::string TestBed::Value(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

bool TestBed::SetOutsideAddress(const std::string& addr) {
    std::string out;
    if (RunCommand({"/bin/bash", Script(), "set-outside-address", Value("BED"), addr}, &out) != 0) {
        ADD_FAILURE() << "set-outside-address: " << out;
        return false;
    }
    values_["OUTSIDE"] = addr;
    return true;
}

HttpReply TestBed::Control(const std::string& method, const std::string& path,
                           const std::string& body) const {
    return HttpRequest(Value("CONTROL"), method, path, body, 10000);
}

bool TestBed::In(const std::string& where, const std::function<void()>& fn) const {
    if (Value("MODE") != "netns") {
        fn();
        return true;
    }
    const std::string ns = where == "client"   ? Value("NS_CLIENT")
                           : where == "public" ? Value("NS_PUBLIC")
                                               : Value("NS_ROUTER");
    return RunInNetns(ns, fn);
}

}  // namespace ravel::test
