// The client program pelorinDDNS with the real window module on a private desktop (Xvfb, a session bus, the
// fake tray host), driven through real X key events (XTEST, by screen_capture) as a user at the keyboard:
// started for an account whose password is not saved, it is logged in from the login panel; on the account
// panel one host stops following this machine (Shift+Space), another gets a new address (F2, typed digits,
// Enter), and Save (reached by Shift+Tab, pressed by Space) sends that one record and nothing else. refsvc
// on loopback serves the account and publishes its names through its DNS server, which then answers the
// new address. Skips without Xvfb.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/language.h"
#include "platform/profile.h"
#include "platform/utility.h"
#include "tests/support/net_probe.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/service_hosts.h"
#include "tests/support/test_env.h"
#include "tests/window/desktop_program_test.h"

namespace ravel::test {
namespace {

using namespace std::chrono_literals;

const std::string kScreenCapture = RAVEL_TEST_SCREEN_CAPTURE;
// An enterprise account of refsvc's accounts file: ent1.example.com (www 192.0.2.40, mail 192.0.2.41) and
// ent1.example.net (its zone record, 192.0.2.42).
constexpr const char* kAccount = "enterprise1";
constexpr const char* kPassword = "enterprise1pass";
// The outside address refsvc tells the client; the worker publishes it for the hosts that follow this
// machine.
constexpr const char* kOutside = "203.0.113.10";
constexpr const char* kTyped = "198.51.100.99";  // every field differs from www's 192.0.2.40

Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors << text;
    return value;
}

std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// The records of a submission's body ("...&domain=zone,start,expiry|host,address,tag,flag|...#zone...&..."),
// as "host.zone=address".
std::vector<std::string> SubmittedRecords(const std::string& body) {
    std::vector<std::string> records;
    const size_t at = body.find("domain=");
    if (at == std::string::npos) {
        return records;
    }
    const size_t end = body.find('&', at);
    const std::string domain =
        PercentDecoded(body.substr(at + 7, end == std::string::npos ? end : end - at - 7));
    std::istringstream groups(domain);
    for (std::string group; std::getline(groups, group, '#');) {
        std::istringstream pieces(group);
        std::string head;
        std::getline(pieces, head, '|');
        const std::string zone = head.substr(0, head.find(','));
        for (std::string record; std::getline(pieces, record, '|');) {
            const size_t comma = record.find(',');
            const std::string host = record.substr(0, comma);
            const std::string address = comma == std::string::npos ? "" : record.substr(comma + 1);
            std::string named = host;
            named.append(".").append(zone).append("=").append(address.substr(0, address.find(',')));
            records.push_back(std::move(named));
        }
    }
    return records;
}

class PanelProgramTest : public DesktopProgramTest {
  protected:
    void SetUp() override {
        DesktopProgramTest::SetUp();
        if (SetUpStopped()) {
            return;
        }
        StartHost();
        if (HasFatalFailure()) {
            return;
        }

        const std::string api = LoopbackAddress(1);
        dnsAddress_ = LoopbackAddress(53);
        dnsPort_ = TestDnsPort();
        std::vector<std::string> extra;
        if (dnsPort_ != 53) {
            extra = {"--ns", dnsAddress_ + ":" + std::to_string(dnsPort_)};  // the client's name server check
        }
        refsvc_ = std::make_unique<RefSvcProcess>(
            RefSvcProcess::Options{{api}, dnsAddress_ + ":" + std::to_string(dnsPort_), {}, extra});
        ASSERT_TRUE(refsvc_->ok()) << refsvc_->error();
        ASSERT_EQ(
            refsvc_->Control("POST", "/echo", std::string(R"({"address": ")") + kOutside + "\"}").status,
            200);

        // Every host the client asks for is refsvc's address.
        PointServiceHostsAt(api);
        // No purchase offer: its link is animated. The hosts' switches ("served", "follows this machine"):
        // both hosts of ent1.example.com follow this machine, the zone record of ent1.example.net does not.
        CUtility::SetRegistryValue(kAccount, "vu", "1");
        CUtility::SetRegistryValue(kAccount, "www.ent1.example.com", "11");
        CUtility::SetRegistryValue(kAccount, "mail.ent1.example.com", "11");
        CUtility::SetRegistryValue(kAccount, "NULL.ent1.example.net", "10");
        // The account's password is not saved: no profile.
        ASSERT_FALSE(std::filesystem::exists(state_ + "/" + kProfileFileName));
    }

    // The client as the desktop's shortcut starts it: the account argument, no password to go with it.
    void StartClient() { DesktopProgramTest::StartClient(kAccount); }

    // One screen_capture command on the test's display (every wait of the tool bounded by 20 s).
    bool Tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kScreenCapture, "--timeout", "20000"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        if (RunCommand(argv, &out, {"DISPLAY=" + x_->display()}) == 0) {
            return true;
        }
        ADD_FAILURE() << "screen_capture " << testing::PrintToString(args) << ": " << out;
        return false;
    }
    bool Keys(const std::vector<std::string>& keys) {
        for (const std::string& key : keys) {
            if (!Tool({"key", key})) {
                return false;
            }
        }
        return true;
    }

    // The addresses refsvc holds for the account, as "host.zone=address".
    std::map<std::string, std::string> Records() const {
        std::map<std::string, std::string> records;
        const Json::Value state = ParseJson(refsvc_->Control("GET", "/state").body);
        for (const Json::Value& zone : state["accounts"][kAccount]["zones"]) {
            for (const Json::Value& host : zone["hosts"]) {
                records[host["host"].asString() + "." + zone["name"].asString()] = host["address"].asString();
            }
        }
        return records;
    }

    // The records of every submission refsvc logged after sequence number since; *next gets the log's next
    // number.
    std::vector<std::string> SubmittedSince(int since, int* next = nullptr) const {
        const Json::Value log =
            ParseJson(refsvc_->Control("GET", "/log?since=" + std::to_string(since)).body);
        if (next != nullptr) {
            *next = log["next"].asInt();
        }
        std::vector<std::string> records;
        for (const Json::Value& entry : log["entries"]) {
            if (entry["path"].asString() == "client_saveDomainList.php") {
                for (const std::string& record : SubmittedRecords(entry["body"].asString())) {
                    records.push_back(record);
                }
            }
        }
        return records;
    }

    // refsvc's name server's answer for name, asked until it is want (at most 10 s).
    std::vector<std::string> DnsUntil(const std::string& name, const std::string& want) const {
        std::vector<std::string> answer;
        (void)Until(
            [&] {
                answer = DnsQueryA(dnsAddress_, dnsPort_, name, 1000).value_or(std::vector<std::string>{});
                return answer == std::vector<std::string>{want};
            },
            10s, 100ms);
        return answer;
    }

    std::string dnsAddress_;
    unsigned dnsPort_ = 0;
};

TEST_F(PanelProgramTest, ALoginFromThePanelThenASwitchAndAnAddressSavedSendOnlyThatRecord) {
    StartClient();
    ASSERT_FALSE(host_->WaitEvent("registered ", 0, 20s).empty()) << Diagnostics();
    // The automatic login, without a password, is refused: the login panel stays.
    ASSERT_TRUE(
        Until([&] { return Log().find("CTarselFreeDlg::OnButtonLogin Finish") != std::string::npos; }, 20s))
        << Diagnostics();

    // The login panel: from the tray icon, the keys in the user name field.
    host_->Command("activate 780 590");
    ASSERT_EQ(host_->WaitEvent("activate"), "activated");
    ASSERT_TRUE(Tool({"wait", "role:TarselFree"})) << Diagnostics();
    ASSERT_TRUE(Tool({"type", kAccount}));
    ASSERT_TRUE(Keys({"Tab"}));
    ASSERT_TRUE(Tool({"type", kPassword}));
    ASSERT_TRUE(Keys({"Return"}));
    const std::string kind = LoadLanguageText("LoadStringini", "IDS_ENTERPRISEUSER", "", 256);
    ASSERT_TRUE(Tool({"wait", "title:(" + kind + ")"})) << "not logged in\n" << Diagnostics();

    // The worker publishes the outside address for the two hosts that follow this machine; what the window
    // sends comes after.
    std::map<std::string, std::string> records;
    const std::map<std::string, std::string> published = {{"www.ent1.example.com", kOutside},
                                                          {"mail.ent1.example.com", kOutside},
                                                          {"NULL.ent1.example.net", "192.0.2.42"}};
    ASSERT_TRUE(Until([&] { return (records = Records()) == published; }, 20s, 100ms))
        << testing::PrintToString(records) << Diagnostics();
    int mark = 0;
    (void)SubmittedSince(0, &mark);

    // The tree has the keys: the first Down takes the first row (the group), then www, then mail. mail stops
    // following this machine (its second box); www gets an address typed over its own.
    ASSERT_TRUE(Keys({"Down", "Down", "Down", "Shift+space", "Up", "F2"}));
    ASSERT_TRUE(Tool({"type", kTyped}));
    ASSERT_TRUE(Keys({"Return"}));
    // Save: back from www over its group's row, the all-domains box and the buttons exit, about, log and
    // options.
    for (int step = 0; step < 7; ++step) {
        ASSERT_TRUE(Keys({"Shift+Tab"}));
    }
    ASSERT_TRUE(Keys({"space"}));

    std::vector<std::string> sent;
    ASSERT_TRUE(Until([&] { return !(sent = SubmittedSince(mark)).empty(); }, 20s, 100ms))
        << "nothing saved\n"
        << Diagnostics();
    EXPECT_EQ(sent, std::vector<std::string>{std::string("www.ent1.example.com=") + kTyped});
    EXPECT_EQ(Records(), (std::map<std::string, std::string>{{"www.ent1.example.com", kTyped},
                                                             {"mail.ent1.example.com", kOutside},
                                                             {"NULL.ent1.example.net", "192.0.2.42"}}));
    EXPECT_EQ(DnsUntil("www.ent1.example.com", kTyped), std::vector<std::string>{kTyped});
    EXPECT_EQ(DnsUntil("mail.ent1.example.com", kOutside), std::vector<std::string>{kOutside});
    EXPECT_EQ(DnsUntil("ent1.example.net", "192.0.2.42"), std::vector<std::string>{"192.0.2.42"});
    // The switches stored with the save: only mail's second box changed.
    EXPECT_EQ(CUtility::GetRegistryValue(kAccount, "www.ent1.example.com").value_or("-"), "11");
    EXPECT_EQ(CUtility::GetRegistryValue(kAccount, "mail.ent1.example.com").value_or("-"), "10");
    EXPECT_EQ(CUtility::GetRegistryValue(kAccount, "NULL.ent1.example.net").value_or("-"), "10");

    // The exit's last save stores the switches and sends nothing.
    client_.Signal(SIGTERM);
    const std::optional<int> code = client_.Wait(15s);
    ASSERT_TRUE(code.has_value()) << Diagnostics();
    EXPECT_EQ(*code, 0) << Diagnostics();
    EXPECT_EQ(SubmittedSince(mark), sent);
}

}  // namespace
}  // namespace ravel::test
