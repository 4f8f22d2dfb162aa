// The reference service as a process of one test.
#include "tests/support/refsvc_process.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "tests/support/net_probe.h"
#include "tests/support/test_env.h"

namespace ravel::test {

// Starts the reference service as a child process, waits for its ready line and stops it when the
// object is destroyed; alongside are per-process loopback addresses and a DNS port, an MD5 hex
// helper, and helpers that parse and build the login protocol. The constructor spawns refsvc with
// standard input from /dev/null, standard output on a pipe and standard error in a file of a
// temporary folder. It then reads one JSON line, and the control address in that line is what
// Control sends requests to and what ok() checks. The destructor acts only when a process was
// spawned.
std::string LoopbackAddress(int index) {
    const auto pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(1 + pid % 250) + "." + std::to_string(1 + (pid / 250) % 250) + "." +
           std::to_string(index);
}

unsigned TestDnsPort() {
    // Outside a private namespace the port lies from 10000 to 59999 and comes from the pid: pid
    // 123456 gives 10000 + 23456 = 33456.
    return InPrivateNetns() ? 53 : 10000 + static_cast<unsigned>(getpid()) % 50000;
}

RefSvcProcess::RefSvcProcess(const Options& options) {
    // Port 0 in --control leaves the choice of port to refsvc, which reports the real address in
    // its ready line.
    std::vector<std::string> args = {StageDir() + "/refsvc", "--control", "127.0.0.1:0", "--owner-pid",
                                     std::to_string(getpid())};
    for (const auto& a : options.api) {
        args.insert(args.end(), {"--api", a});
    }
    if (!options.dns.empty()) {
        args.insert(args.end(), {"--dns", options.dns});
    }
    if (!options.accounts.empty()) {
        args.insert(args.end(), {"--accounts", options.accounts});
    }
    args.insert(args.end(), options.extra.begin(), options.extra.end());
    // Its files (hosts file, dnsmasq's log) live in the test's temporary folder, removed with it.
    const std::string dir = MakeTempDir("refsvc");
    args.insert(args.end(), {"--state-dir", dir + "/state"});
    const std::string errPath = dir + "/stderr";

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except the copy that dup2 places on its
    // descriptor 1; on failure no process starts and ok() stays false.
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets read return end of file once the child closes its
    // output, instead of waiting on this process's own copy.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        pid_ = -1;
        error_ = "cannot start " + args[0];
        return;
    }
    // The first line on standard output is the ready line (JSON).
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads until a newline arrives, the child closes its output, or the 20 s deadline passes; the
    // poll timeout shrinks to the time left on each pass.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
            break;
        }
        char buf[512];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    Json::Value ready;
    Json::CharReaderBuilder builder;
    std::string errs;
    std::istringstream in(line);
    // Success needs a JSON object whose ready is true; a timeout or early exit leaves line empty
    // and leads to the stderr text, while pid_ stays set so the destructor still stops the child.
    if (Json::parseFromStream(builder, in, &ready, &errs) && ready.isObject() && ready["ready"].asBool()) {
        control_ = ready["control"].asString();
        return;
    }
    std::ifstream err(errPath);
    error_ = "refsvc did not start: " + std::string(std::istreambuf_iterator<char>(err), {});
}

RefSvcProcess::~RefSvcProcess() {
    // pid_ is -1 after a failed spawn, so there is nothing to signal or wait for.
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    // 100 checks 50 ms apart give the 5 s of grace before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
}

HttpReply RefSvcProcess::Control(const std::string& method, const std::string& path,
                                 const std::string& body) const {
    return HttpRequest(control_, method, path, body, 10000);
}

std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes two digits, high nibble first: byte 0xa5 gives "a5".
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

LoginValues ParseLoginReply(const std::string& reply) {
    LoginValues v;
    // Example: "01key=K&sid=S%a.b" gives code "01", the values "key=K&sid=S" and domains "a.b".
    v.code = reply.substr(0, 2);
    const std::string rest = reply.size() > 2 ? reply.substr(2) : std::string();
    const size_t pct = rest.find('%');
    const std::string values = rest.substr(0, pct);
    v.domains = pct == std::string::npos ? std::string() : rest.substr(pct + 1);
    size_t pos = 0;
    // The <= lets the last item, which has no '&' after it, be read; names not listed are skipped,
    // and an item without '=' gets an empty value.
    while (pos <= values.size()) {
        const size_t amp = std::min(values.find('&', pos), values.size());
        const std::string item = values.substr(pos, amp - pos);
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (name == "key") {
            v.key = value;
        } else if (name == "randText") {
            v.randText = value;
        } else if (name == "NS") {
            v.ns = value;
        } else if (name == "sid") {
            v.sid = value;
        }
        pos = amp + 1;
    }
    return v;
}

std::string LoginTarget(const std::string& user, const std::string& password) {
    // Only the password is URL-encoded; the user name is inserted as given.
    return "/client_login.php?user_name=" + user + "&passwd=" + UrlEncode(password) +
           "&agent=windows&version=4.2.4&clientkey=test&osver=6.1.0_0.0&vendor=pelorin&cversion=1.1";
}

}  // namespace ravel::test
