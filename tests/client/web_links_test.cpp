// The web links: each command's page or file, the edition's register page, and what is never opened (a
// missing, empty or non-web address, a help file that is not a regular file). A private program folder
// holds the Language.ini and the help page.
#include "client/web_links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "client/main_window_view.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/utility.h"
#include "tests/client/recording_view.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

class WebLinksTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        folder_ = test::MakeTempDir("program");
        CUtility::EnsureRegistryRoot();
        CUtility::SetRegistryValue("", "HostWebCom", "web.example.test");
    }
    void UseLanguage(const std::string& urlSection) {
        ASSERT_TRUE(os::AtomicReplaceFile(folder_ + "/Language.ini", "[URL]\n" + urlSection));
        os::SetProgramDirOverride(folder_);
    }
    std::string folder_;
};

TEST_F(WebLinksTest, EachCommandOpensItsPageOrNothing) {
    UseLanguage(
        "regguide=http://reg.example.test/\n"
        "siteurl=https://site.example.test/\n"
        "quorixurl=ftp://files.example.test/\n"
        "nubo8url=file:///etc/passwd\n"
        "helpfriend=\n"
        "suggest=http://bad address/\n");
    const std::string web = "http://web.example.test";
    const struct {
        uint32_t id;
        std::string opened;  // the view's line; empty: nothing opened
    } cases[] = {
        {kCmdRegisterLink, "OpenUrl http://reg.example.test/"},
        {kCmdRegisterGuide, "OpenUrl http://reg.example.test/"},
        {kCmdSite, "OpenUrl https://site.example.test/"},
        {kCmdSite2, "OpenUrl https://site.example.test/"},
        {kCmdQuestions, ""},   // ftp
        {kCmdNubo8, ""},       // a local file
        {kCmdHelpFriend, ""},  // empty
        {kCmdSuggest, ""},     // a blank inside
        {kCmdPurchaseLink, "OpenUrl " + web + "/purchase/purchase.php?item=prof"},
        {kCmdTrayPurchase, "OpenUrl " + web + "/purchase/purchase.php?item=prof"},
        {kCmdDomainManagement, "OpenUrl " + web + "/user/user.php?item=dnsman"},
        {kCmdDomainManagement2, "OpenUrl " + web + "/user/user.php?item=dnsman"},
        {kCmdHelpFile, ""},  // no help file in the folder yet
        {kCmdOptions, ""},   // not a link
    };
    const CWebLinks links(folder_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        test::RecordingView view;
        EXPECT_EQ(links.Open(c.id, view), !c.opened.empty());
        EXPECT_EQ(view.Lines(),
                  c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened});
    }
    // The purchase link and the tray item open the same page: no credentials in either.
    EXPECT_EQ(links.Target(kCmdPurchaseLink).text, links.Target(kCmdTrayPurchase).text);

    // The accounting-suite edition registers on the service's own page.
    CUtility::SetRegistryValue("", "erp", "1");
    EXPECT_EQ(links.Target(kCmdRegisterLink).text, web + "/ddns_client/ddns_client_plerp_frame.php");
    CUtility::SetRegistryValue("", "erp", "0");
    EXPECT_EQ(links.Target(kCmdRegisterLink).text, "http://reg.example.test/");
    // A missing key opens nothing.
    UseLanguage("");
    test::RecordingView view;
    EXPECT_FALSE(links.Open(kCmdSite, view));
    EXPECT_TRUE(view.Lines().empty());
}

TEST_F(WebLinksTest, TheHelpPageOpensOnlyAsARegularFile) {
    UseLanguage("");
    const std::string help = folder_ + "/" + kHelpFileName;
    const CWebLinks links(folder_);
    test::RecordingView view;
    ASSERT_EQ(mkdir(help.c_str(), 0700), 0);  // a folder of that name
    EXPECT_FALSE(links.Open(kCmdHelpFile, view));
    ASSERT_EQ(rmdir(help.c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", help.c_str()), 0);  // a link elsewhere
    EXPECT_FALSE(links.Open(kCmdHelpFile, view));
    ASSERT_TRUE(os::RemoveFile(help));
    EXPECT_TRUE(view.Lines().empty());
    ASSERT_TRUE(os::AtomicReplaceFile(help, "<html></html>"));
    EXPECT_TRUE(links.Open(kCmdHelpFile, view));
    EXPECT_EQ(view.Lines(), std::vector<std::string>{"OpenFile " + help});
    // The shipped help page is staged beside the programs.
    EXPECT_TRUE(os::IsRegularFile(test::StageDir() + "/" + kHelpFileName));
}

}  // namespace
}  // namespace ravel
