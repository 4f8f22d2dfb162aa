// The login tests' fixture: the reference service, the scripted name server, sections, hooks and posts.
#include "tests/engine/login_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "engine/net/current_server.h"
#include "engine/probe/name_resolution.h"
#include "engine/ui_post.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/utility.h"
#include "protocol/name_resolver.h"
#include "protocol/server_messages.h"

namespace ravel::test {
namespace {

// Waits at most this many 100 ms steps for the client's verification request.
constexpr int kRequestSteps = 600;

// Parses the reference service's JSON. A parse failure records a non-fatal test failure showing
// the errors and the text, and whatever was read is still returned, so callers then see null or
// partial values.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << text;
    return value;
}

std::string WriteJson(const Json::Value& value) {
    const Json::StreamWriterBuilder writer;
    return Json::writeString(writer, value);
}

// The staged accounts with the two accounts only these tests use.
std::string WriteAccounts(const std::string& dir) {
    // Reads the staged accounts from the source tree. A missing file gives an empty stream, so the
    // parse fails and the failure shows in ParseJson's message.
    std::ifstream in(std::string(RAVEL_TEST_SOURCE_DIR) + "/tools/refsvc/accounts.json");
    std::stringstream text;
    text << in.rdbuf();
    Json::Value doc = ParseJson(text.str());
    // "zoneless" may come with the staged accounts already; replaced by the one these tests rely on.
    Json::Value kept(Json::arrayValue);
    // Both test accounts are dropped before being re-added, so the list never holds two entries
    // for the same user.
    for (const auto& account : doc["accounts"]) {
        if (account["user"].asString() != "zoneless" && account["user"].asString() != kChineseUser) {
            kept.append(account);
        }
    }
    doc["accounts"] = kept;
    Json::Value zoneless;
    zoneless["user"] = "zoneless";
    zoneless["password"] = "zonelesspass";
    zoneless["rank"] = "1";
    // An explicit empty array, so "zones" is present and empty rather than absent.
    zoneless["zones"] = Json::Value(Json::arrayValue);
    doc["accounts"].append(zoneless);
    Json::Value chinese;
    chinese["user"] = kChineseUser;
    chinese["password"] = kChineseUserPassword;
    chinese["rank"] = "2";
    Json::Value host;
    host["host"] = "www";
    host["address"] = "192.0.2.99";
    Json::Value zone;
    zone["name"] = "chinese.example.com";
    zone["start"] = "2024-01-01";
    zone["expiry"] = "2099-12-31";
    // append on a null Json::Value turns it into an array; the same happens for chinese["zones"]
    // below.
    zone["hosts"].append(host);
    chinese["zones"].append(zone);
    doc["accounts"].append(chinese);
    const std::string path = dir + "/accounts.json";
    // The temporary stream is flushed and closed at the end of this statement, before the service
    // reads the path; write errors are not checked.
    std::ofstream(path) << WriteJson(doc);
    return path;
}

}  // namespace

// Both event segments carry the login test account's name and hold one 4-byte int32.
DesktopSide::DesktopSide(int32_t code, std::function<void()> action)
    : ui_(kShareGlobal, std::string(section::kUIMessageEvent) + kLoginTestAccount, 4),
      exe_(kShareGlobal, std::string(section::kExeMessageEvent) + kLoginTestAccount, 4) {
    // Waits up to kRequestSteps steps of 100 ms (about 60 s) for WM_RAVEL_NEED_VERIFY. On a
    // timeout or a stop request it returns without setting sawRequest_ and without answering.
    thread_ = std::jthread([this, code, action = std::move(action)](const std::stop_token& stop) {
        if (!WaitUIMessage(
                ui_, [](int32_t v) { return v != WM_RAVEL_NEED_VERIFY; }, kRequestSteps, stop)) {
            return;
        }
        // Zeroing the UI segment marks the request as read before the answer is given.
        ui_.WriteInt(0);  // read, as the desktop UI does
        sawRequest_ = true;
        // A given action replaces the answer entirely: code is then never written, so the action
        // must answer itself if the test needs an answer.
        if (action) {
            action();
        } else {
            exe_.WriteInt(code);
        }
    });
}

DesktopSide::~DesktopSide() {
    // Stopping first lets the wait end at once instead of running out its 60 s before join
    // returns.
    thread_.request_stop();
    thread_.join();
}

void LoginTest::SetUpTestSuite() {
    // One reference service, serving on addresses 41 and 42, is shared by the whole suite. The
    // addresses 43 and 44 are not given to it.
    api_ = LoopbackAddress(41);
    paid_ = LoopbackAddress(42);
    down1_ = LoopbackAddress(43);
    down2_ = LoopbackAddress(44);
    accountsFile_ = WriteAccounts(MakeTempDir("accounts"));
    svc_ = std::make_unique<RefSvcProcess>(RefSvcProcess::Options{{api_, paid_}, {}, accountsFile_, {}});
}

void LoginTest::TearDownTestSuite() {
    svc_.reset();
}

void LoginTest::SetUp() {
    IsolatedTest::SetUp();
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    // Resetting the shared service keeps faults and account changes from an earlier test out of
    // this one.
    ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
    CUtility::EnsureRegistryRoot();
    dns_ = std::make_unique<ScriptedDnsServer>(LoopbackAddress(45));
    ASSERT_TRUE(dns_->ok());
    const std::string resolvConf = root_ + "/resolv.conf";
    std::ofstream(resolvConf) << "nameserver " << dns_->endpoint() << "\n";
    // Name lookups go to the scripted server through this resolv.conf, not to the system's name
    // servers.
    setenv("RAVEL_RESOLV_CONF", resolvConf.c_str(), 1);
    // Every name the login may resolve is a test name of the scripted server.
    SetRoot("HostFreeCom", "free-com.test");
    SetRoot("HostFreeCn", "free-cn.test");
    SetRoot("HostPaidCom", "paid-com.test");
    SetRoot("HostPaidCn", "paid-cn.test");
    SetRoot("HostAltLine", "alt.test");
    // Only the two "com" names get answers here; tests script the others with Names as they need
    // them.
    Names("free-com.test", {api_});
    Names("paid-com.test", {api_});
    LogOn("");
    LoadServerMessageTexts();
    SetVerificationResult(0);
    ResetCurrentServerAddress();
    m_CurSvrIpAndAdaptor.SetServerIp("");
    // The hooks run on the login's threads, so every count and list is changed under hookLock_.
    // The third hook reports desktopHolds_ when the login asks.
    SetLoginHooks({[this] {
                       const std::lock_guard guard(hookLock_);
                       ++clearNatCalls_;
                   },
                   [this](char rank, const std::stop_token& /*stop*/) {
                       const std::lock_guard guard(hookLock_);
                       natSteps_.push_back(rank);
                   },
                   [this] { return desktopHolds_.load(); }});
    SetUiPoster([this](uint32_t message, uint32_t id) {
        const std::lock_guard guard(hookLock_);
        posts_.emplace_back(message, id);
    });
    SetUserSegments(OpenUserSegments(kLoginTestAccount, true));
    // The receiver turns the UI's answers into verification results 1 (success) and 2 (failure);
    // SetUp resets the result to 0 above.
    UIMessageHandlers handlers = {{WM_RAVEL_VERIFYSUCCESS, [] { SetVerificationResult(1); }},
                                  {WM_RAVEL_VERIFYFAILED, [] { SetVerificationResult(2); }}};
    receiver_ = std::jthread([handlers](const std::stop_token& stop) {
        HandleUIMessageThread(stop, TheUserSegments(), handlers);
    });
    user_ = std::make_unique<CUser>(state_ + "/tarsel.log");
}

void LoginTest::TearDown() {
    // Assigning an empty jthread requests a stop and joins. This comes first because the receiver
    // reads the user segments, which are dropped below.
    receiver_ = {};
    user_.reset();
    SetUserSegments(nullptr);
    SetUiPoster({});
    SetLoginHooks({});
    FinishNameCacheRefreshes(true);
    dns_.reset();
    unsetenv("RAVEL_RESOLV_CONF");
    CUtility::SetAccountUserName("");
    IsolatedTest::TearDown();
}

void LoginTest::Names(const std::string& name, const std::vector<std::string>& addresses) {
    DnsScript script;
    for (const auto& address : addresses) {
        script.answer.push_back(ARecord("@", address));
    }
    // An empty address list scripts NXDOMAIN (rcode 3) with no answer records.
    if (addresses.empty()) {
        script.rcode = 3;  // NXDOMAIN
    }
    dns_->Set(name, script);
}

void LoginTest::SetRoot(const char* name, const std::string& value) {
    CUtility::SetRegistryValue("", name, value);
}

void LoginTest::LogOn(const std::string& user) {
    CUtility::SetRegistryValue(user, "isLog", "1");
}

LoginResult LoginTest::Login(const std::string& user, const std::string& password,
                             const std::stop_token& stop) {
    LogOn(user);
    LoginResult result;
    // The "stale" text shows whether Login overwrote or cleared the message.
    result.message = "stale";
    result.ok = user_->Login(user, password, result.message, stop, &result.outcome);
    return result;
}

std::vector<std::string> LoginTest::OperationLog() {
    std::vector<std::string> lines;
    for (auto entry = user_->OpenLog(); entry; entry = user_->NextLogEntry()) {
        // Each log entry becomes "type|text", for example "3|..." for an entry of type 3.
        lines.push_back(std::to_string(entry->type) + "|" + entry->text);
    }
    return lines;
}

Json::Value LoginTest::RequestLog() {
    return ParseJson(svc_->Control("GET", "/log").body)["entries"];
}

std::vector<Json::Value> LoginTest::Requests(const std::string& path) {
    std::vector<Json::Value> found;
    for (const auto& entry : RequestLog()) {
        if (entry["path"].asString() == path) {
            found.push_back(entry);
        }
    }
    return found;
}

void LoginTest::AddFault(const Json::Value& fault) {
    ASSERT_EQ(svc_->Control("POST", "/faults", WriteJson(fault)).status, 200);
}

void LoginTest::ChangeAccount(const std::string& user, const Json::Value& fields) {
    ASSERT_EQ(svc_->Control("POST", "/accounts/" + user, WriteJson(fields)).status, 200);
}

int LoginTest::ClearNatCalls() {
    // The recorders copy their data under the lock, so a test reads a consistent snapshot while
    // login threads may still be appending.
    const std::lock_guard guard(hookLock_);
    return clearNatCalls_;
}

std::vector<char> LoginTest::NatSteps() {
    const std::lock_guard guard(hookLock_);
    return natSteps_;
}

std::vector<std::pair<uint32_t, uint32_t>> LoginTest::Posts() {
    const std::lock_guard guard(hookLock_);
    return posts_;
}

}  // namespace ravel::test
