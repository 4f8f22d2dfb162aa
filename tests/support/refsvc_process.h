// The reference service (tools/refsvc) as a process of one test: started on loopback addresses in the
// constructor, stopped in the destructor; helpers to speak its protocol.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/mini_http.h"

namespace ravel::test {

// A loopback address of this test process: 127.X.Y.index with X and Y taken from the process id, so that
// test processes running side by side use different addresses. index 1 to 250.
std::string LoopbackAddress(int index);

// The port for a DNS server of a test: 53 inside a private network namespace, else a high port.
unsigned TestDnsPort();

class RefSvcProcess {
  public:
    struct Options {
        std::vector<std::string> api;    // --api addresses
        std::string dns;                 // --dns ADDR:PORT, empty for none
        std::string accounts;            // accounts file; empty for the staged default
        std::vector<std::string> extra;  // further arguments
    };

    // Starts StageDir()/refsvc with the options and waits (at most 20 s) for its ready line. The process
    // stops by itself when this test process ends.
    explicit RefSvcProcess(const Options& options);
    // SIGTERM, then SIGKILL after 5 s; waits for the process.
    ~RefSvcProcess();
    RefSvcProcess(const RefSvcProcess&) = delete;
    RefSvcProcess& operator=(const RefSvcProcess&) = delete;

    bool ok() const { return !control_.empty(); }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    // One control request (JSON body); see refsvc --help.
    HttpReply Control(const std::string& method, const std::string& path, const std::string& body = {}) const;

  private:
    pid_t pid_ = -1;
    std::string control_;
    std::string error_;
};

// MD5 of bytes as 32 lowercase hex digits.
std::string Md5Hex(const std::string& bytes);

// The four login values of a login reply ("NN" key=...&randText=...&NS=...&sid=... '%' domain list).
struct LoginValues {
    std::string code;  // the two-digit result code
    std::string key, randText, ns, sid;
    std::string domains;  // the text after '%'
};
LoginValues ParseLoginReply(const std::string& reply);

// The path of a login request with the password URL-encoded.
std::string LoginTarget(const std::string& user, const std::string& password);

}  // namespace ravel::test
