// The password change against the reference service on loopback: the change-password logic with a private
// section set (state code, running account, secrets kept out of the log), the alternate web host, the
// time-outs, and ravelctl api change-password with its exit codes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "client/change_passwd_dlg.h"
#include "engine/account/user.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/linux/files.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "protocol/api_codec.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

// "中~~?中": its GBK bytes give "1tB+fj/W0A==" in Base64 ('+', '/' and '=' at once).
const std::string kNewPassword = "中~~?中";

// Log lines collected for one test; every access goes through g_logLock, and SetUp clears them.
std::mutex g_logLock;
std::string g_log;
// The level is ignored, and lines are appended exactly as given, with no separator added.
void CollectLog(int /*level*/, const char* line) {
    std::lock_guard held(g_logLock);
    g_log += line;
}
std::string LogText() {
    std::lock_guard held(g_logLock);
    return g_log;
}

// The leading "\n" lets the first line match, and a whole line must be followed by "\n". So
// "a\nresult=6\n" holds "result=6", but "result=6" at the end without a newline does not match.
bool HasLine(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

class ChangePasswordTest : public test::IsolatedTest {
  protected:
    // One refsvc serves the whole suite on two loopback web addresses; per-test state is reset in
    // SetUp instead of restarting it.
    static void SetUpTestSuite() {
        web1_ = test::LoopbackAddress(61);
        web2_ = test::LoopbackAddress(62);
        down_ = test::LoopbackAddress(63) + ":5353";  // nothing listens there
        svc_ =
            std::make_unique<test::RefSvcProcess>(test::RefSvcProcess::Options{{web1_, web2_}, {}, {}, {}});
    }
    static void TearDownTestSuite() { svc_.reset(); }
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(svc_->ok()) << svc_->error();
        // Each test starts from the state /reset gives, so passwords changed by an earlier test,
        // such as vip1's, do not carry over.
        ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
        {
            std::lock_guard held(g_logLock);
            g_log.clear();
        }
        log::SetProcessSink(CollectLog);
        CUtility::EnsureRegistryRoot();
        // Both web hosts point at port 5353 of the suite's refsvc; a test may repoint them, since
        // SetUp sets them again.
        SetWebHosts(web1_ + ":5353", web2_ + ":5353");
        segments_ = std::make_unique<UserSegments>("vip1", false);
    }
    void TearDown() override {
        // The segments go before IsolatedTest::TearDown removes the case folder and resets the
        // environment they were made under.
        segments_.reset();
        log::SetProcessSink(nullptr);
        CUtility::SetAccountUserName("");
        IsolatedTest::TearDown();
    }
    static void SetWebHosts(const std::string& com, const std::string& cn) {
        CUtility::SetRegistryValue("", "HostWebCom", com);
        CUtility::SetRegistryValue("", "HostWebCn", cn);
    }

    // One change through the dialog's logic with the desktop side's sections, as OK with the three fields.
    PasswordChangeOutcome Change(CUser& user, const std::string& oldPassword, const std::string& newPassword,
                                 int timeoutMs = 5000) {
        CChangePasswdDlg::Options options;
        options.timeoutMs = timeoutMs;
        // A 1 ms uiStep keeps the dialog's UI pacing from stretching the measured time-outs.
        options.uiStep = 1ms;
        CChangePasswdDlg dialog(user, segments_.get(), {}, options);
        // Submit returns an empty text when the fields pass its checks; Wait then blocks until the
        // outcome is set, so Busy must be false.
        EXPECT_EQ(dialog.Submit(oldPassword, newPassword, newPassword), "");
        dialog.Wait();
        EXPECT_FALSE(dialog.Busy());
        // A dialog with no outcome yields a default-constructed one, which the caller's checks
        // then reject.
        return dialog.Outcome().value_or(PasswordChangeOutcome{});
    }

    static int Ravelctl(const std::vector<std::string>& args, const std::string& input, std::string* out) {
        std::vector<std::string> argv{test::StageDir() + "/ravelctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunCommand(argv, out, {}, input);
    }
    // The password goes through standard input with a trailing newline, and the server is given
    // without a port. The exit code is 0 when the login succeeds, and these tests expect 1 for a
    // wrong password.
    static int ApiLogin(const std::string& user, const std::string& password) {
        std::string out;
        return Ravelctl({"api", "login", "--user", user, "--password-stdin", "--server", web1_},
                        password + "\n", &out);
    }

    static inline std::string web1_;
    static inline std::string web2_;
    static inline std::string down_;
    static inline std::unique_ptr<test::RefSvcProcess> svc_;
    std::unique_ptr<UserSegments> segments_;
};

TEST_F(ChangePasswordTest, ANewPasswordWithBase64SpecialsAndAChineseCharacterIsTakenAndNeverLogged) {
    CUser user(state_ + "/tarsel.log");
    user.SetLoggedInUser("VIP1", "vip1pass");  // the passport goes in lower case
    // Zeroing uiMessage first proves that the change itself wrote the later value.
    segments_->uiMessage.WriteInt(0);
    const PasswordChangeOutcome outcome = Change(user, "vip1pass", kNewPassword);
    EXPECT_EQ(outcome.result, PasswordChange::Changed);
    EXPECT_EQ(outcome.code, WM_RAVEL_PASSWORD_CHANGED);
    EXPECT_EQ(segments_->uiMessage.ReadInt(), WM_RAVEL_PASSWORD_CHANGED);
    EXPECT_FALSE(outcome.message.empty());
    // The running account re-logs in with the new password; the sections were zeroed after reading.
    EXPECT_EQ(user.GetPassword(), kNewPassword);
    EXPECT_EQ(segments_->oldPassword.ReadText(), "");
    EXPECT_EQ(segments_->newPassword.ReadText(), "");
    // The service took exactly the typed password.
    EXPECT_EQ(ApiLogin("vip1", kNewPassword), 0);
    EXPECT_EQ(ApiLogin("vip1", "vip1pass"), 1);

    // The service's log shows the escaped Base64; ours shows neither password nor anything derived.
    const std::string wireNew = "\xD6\xD0~~?\xD6\xD0";
    const std::string base64 = Base64Encode(wireNew);
    ASSERT_EQ(base64, "1tB+fj/W0A==");
    // In the logged request '+' and '=' are percent-escaped as %2B and %3D, while '/' stays as it
    // is.
    EXPECT_NE(svc_->Control("GET", "/log").body.find("pwd=1tB%2Bfj/W0A%3D%3D"), std::string::npos);
    const std::string log = LogText();
    EXPECT_NE(log.find("ChangePassword sResponse:00"), std::string::npos) << log;
    // Besides both passwords, the checks cover the Base64 text, its escaped form, the MD5 of
    // passport plus old password and the Base64's first three characters, so even a truncated copy
    // fails.
    for (const std::string& secret : {std::string("vip1pass"), kNewPassword, base64, EncodeParamValue(base64),
                                      Md5Hex("vip1vip1pass"), std::string("1tB")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
}

TEST_F(ChangePasswordTest, RefusalsFallbackAndTimeOutsEndInStateSeven) {
    CUser user(state_ + "/tarsel.log");
    user.SetLoggedInUser("vip1", "vip1pass");

    // Wrong old password: the service refuses.
    PasswordChangeOutcome outcome = Change(user, "wrong", "newpass1");
    EXPECT_EQ(outcome.result, PasswordChange::Refused);
    EXPECT_EQ(segments_->uiMessage.ReadInt(), WM_RAVEL_PASSWORD_CHANGE_FAILED);
    EXPECT_EQ(user.GetPassword(), "vip1pass");

    // The first web host refuses connections: the alternate one answers.
    SetWebHosts(down_, web2_ + ":5353");
    outcome = Change(user, "vip1pass", "newpass2");
    EXPECT_EQ(outcome.result, PasswordChange::Changed);
    EXPECT_EQ(segments_->uiMessage.ReadInt(), WM_RAVEL_PASSWORD_CHANGED);
    EXPECT_EQ(ApiLogin("vip1", "newpass2"), 0);

    // Both hosts accept but never answer: two time-outs, then state 7.
    SetWebHosts(web1_ + ":5353", web2_ + ":5353");
    // The hang lasts 20 s, well beyond the dialog's 1000 ms timeout, so each host costs one
    // timeout.
    ASSERT_EQ(svc_->Control("POST", "/faults",
                            R"({"path": "tandor_client/cpwd.php", "mode": "hang", "seconds": 20})")
                  .status,
              200);
    const auto start = std::chrono::steady_clock::now();
    outcome = Change(user, "newpass2", "newpass3", 1000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.result, PasswordChange::NoReply);
    EXPECT_EQ(segments_->uiMessage.ReadInt(), WM_RAVEL_PASSWORD_CHANGE_FAILED);
    // Two hosts at 1000 ms each give about 2 s. The bounds allow scheduling slack but exclude a
    // single attempt or waiting out the 20 s hang.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms);
    // EXPECT failures above do not stop the test, so the fault is cleared before the next test's
    // reset.
    ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);
}

TEST_F(ChangePasswordTest, FieldsAreCheckedBeforeAnythingIsSent) {
    const struct {
        const char* oldPassword;
        std::string newPassword;
        std::string confirm;
        bool refused;
    } cases[] = {
        {"", "", "", false},  // the desktop side's values
        {"old", "", "", true},
        {"old", "new", "other", true},
        {"old", std::string(60, 'n'), std::string(60, 'n'), true},
        {"old", std::string(59, 'n'), std::string(59, 'n'), false},
        {"old", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},  // no GBK form
        {"old", kNewPassword, kNewPassword, false},
    };
    // The 59 and 60 cases mark the length limit: 59 'n' pass and 60 are refused. The emoji is
    // refused because it has no GBK form.
    for (const auto& c : cases) {
        EXPECT_EQ(CChangePasswdDlg::Check(c.oldPassword, c.newPassword, c.confirm).empty(), !c.refused)
            << c.oldPassword << " / " << c.newPassword;
    }
    // Nothing typed and nothing left by the desktop side: no request, state 7.
    CUser user(state_ + "/tarsel.log");
    user.SetLoggedInUser("vip1", "vip1pass");
    // Clearing the log first means a missing cpwd.php entry proves this change sent no request.
    ASSERT_EQ(svc_->Control("DELETE", "/log").status, 200);
    const PasswordChangeOutcome outcome = Change(user, "", "");
    EXPECT_EQ(outcome.result, PasswordChange::BadInput);
    EXPECT_EQ(outcome.code, WM_RAVEL_PASSWORD_CHANGE_FAILED);
    EXPECT_EQ(svc_->Control("GET", "/log").body.find("cpwd.php"), std::string::npos);
}

TEST_F(ChangePasswordTest, AWindowGetsTheTitleAndTheTextOfEveryControl) {
    CUser user(state_ + "/tarsel.log");
    // Texts needs neither segments nor options, so both are left empty.
    CChangePasswdDlg dialog(user, nullptr, {}, {});
    const PasswdDialogTexts texts = dialog.Texts();
    EXPECT_EQ(texts.title, "修改密码");
    const std::vector<std::pair<uint32_t, std::string>> expected = {{kPasswdOld, "旧密码："},
                                                                    {kPasswdNew, "新密码："},
                                                                    {kPasswdConfirm, "确认密码："},
                                                                    {kPasswdOk, "确 定(&O)"},
                                                                    {kPasswdCancel, "取 消(&C)"}};
    EXPECT_EQ(texts.controls, expected);
}

TEST_F(ChangePasswordTest, RavelctlChangesThePasswordAndTellsTheOutcomeByExitCode) {
    const struct {
        std::string input;
        std::vector<std::string> extra;
        int code;
        const char* result;
    } cases[] = {
        {"wrong\nnewpass1\n", {}, 1, "result=7"},   {"vip1pass\n" + kNewPassword + "\n", {}, 0, "result=6"},
        {kNewPassword + "\n\n", {}, 1, "result=0"},  // an empty new password is never sent
        {"only one line\n", {}, 2, nullptr},        {"a\nb\n", {"--timeout", "soon"}, 2, nullptr},
    };
    // Cases depend on each other's order. The second changes the password to kNewPassword, so the
    // third's old password is the new one. Its empty new password exits 1 with result=0 without
    // sending anything, leaving kNewPassword in place for the login check below.
    for (const auto& c : cases) {
        std::vector<std::string> args{"api", "change-password", "--user", "vip1", "--stdin"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string out;
        EXPECT_EQ(Ravelctl(args, c.input, &out), c.code) << out;
        if (c.result != nullptr) {
            EXPECT_TRUE(HasLine(out, c.result)) << out;
        }
        // Checked for every case, including those refused on argument errors, so no path prints
        // the old password.
        EXPECT_EQ(out.find("vip1pass"), std::string::npos) << out;
    }
    EXPECT_EQ(ApiLogin("vip1", kNewPassword), 0);
    std::string out;
    // Without --stdin the piped input is not taken as the passwords, and ravelctl exits with 2.
    EXPECT_EQ(Ravelctl({"api", "change-password", "--user", "vip1"}, "a\nb\n", &out), 2) << out;
}

}  // namespace
}  // namespace ravel
