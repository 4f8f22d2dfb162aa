// The fixture of the login tests: the reference service on two loopback addresses of its own (with the test
// accounts "zoneless" and a user name of ten Chinese characters added), a scripted name server that maps the
// service's host names to test addresses ("free-com.test" and "paid-com.test" to the first refsvc address
// unless a test says otherwise), the account's sections with the client's receiving loop (18 and 19 set the
// verification result), recording login hooks and posts.
#pragma once

#include <json/json.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/account/login.h"
#include "engine/account/user.h"
#include "ipc/share_mem.h"
#include "tests/engine/probe/scripted_dns.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel::test {

// The account name of the section set the tests open.
inline constexpr const char* kLoginTestAccount = "logintest";
// A user name of ten Chinese characters (30 bytes in UTF-8) and its password.
inline constexpr const char* kChineseUser = "一二三四五六七八九十";
inline constexpr const char* kChineseUserPassword = "chinese1pass";

// The outcome of one login.
struct LoginResult {
    bool ok = false;
    std::string message;
    CUser::LoginOutcome outcome = CUser::LoginOutcome::Stopped;
};

// The desktop side of the account's sections on a thread of its own: it waits (at most 60 s) until the
// client's "UIMessageEvent" holds the verification request (22) and then either writes code into
// "ExeMessageEvent" or calls action.
class DesktopSide {
  public:
    DesktopSide(int32_t code, std::function<void()> action = {});
    ~DesktopSide();
    DesktopSide(const DesktopSide&) = delete;
    DesktopSide& operator=(const DesktopSide&) = delete;

    // True once the request was seen.
    bool SawRequest() const { return sawRequest_; }

  private:
    CShareMem ui_;
    CShareMem exe_;
    std::atomic<bool> sawRequest_{false};
    std::jthread thread_;
};

class LoginTest : public IsolatedTest {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Makes name resolve to addresses on the scripted name server (none: NXDOMAIN).
    void Names(const std::string& name, const std::vector<std::string>& addresses);
    static void SetRoot(const char* name, const std::string& value);
    // Turns the operation log on for user (and the root key).
    static void LogOn(const std::string& user);

    // Logs user in on user_ (with stop, when given).
    LoginResult Login(const std::string& user, const std::string& password, const std::stop_token& stop = {});
    // The operation log of user_ as "type|text" lines.
    std::vector<std::string> OperationLog();
    // The reference service's request log.
    static Json::Value RequestLog();
    // The requests of the log to a path ("client_login.php" ...).
    static std::vector<Json::Value> Requests(const std::string& path);
    static void AddFault(const Json::Value& fault);
    static void ChangeAccount(const std::string& user, const Json::Value& fields);

    // Recorded hook calls and posts.
    int ClearNatCalls();
    std::vector<char> NatSteps();
    std::vector<std::pair<uint32_t, uint32_t>> Posts();
    void SetDesktopSideHolds(bool holds) { desktopHolds_ = holds; }

    static inline std::string api_;    // refsvc: free names by default
    static inline std::string paid_;   // refsvc: a second address
    static inline std::string down1_;  // nothing listens here
    static inline std::string down2_;
    static inline std::string accountsFile_;
    static inline std::unique_ptr<RefSvcProcess> svc_;

    std::unique_ptr<ScriptedDnsServer> dns_;
    std::unique_ptr<CUser> user_;
    std::atomic<bool> desktopHolds_{true};
    std::mutex hookLock_;
    int clearNatCalls_ = 0;                             // guarded by hookLock_
    std::vector<char> natSteps_;                        // guarded by hookLock_
    std::vector<std::pair<uint32_t, uint32_t>> posts_;  // guarded by hookLock_
    std::jthread receiver_;                             // the client's receiving loop of UI codes
};

}  // namespace ravel::test
