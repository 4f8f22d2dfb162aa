// The tray's pop-up for every combination of hidden links, edition, account and "vu", and the main menu's
// translation from section "main_menu": tabs, hidden items, the fourth pop-up's key, missing keys.
#include "client/tray_menu.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/paths.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// Only top-level ids are collected, with separators and pop-ups as 0.
std::vector<uint32_t> Ids(const std::vector<MenuItem>& menu) {
    std::vector<uint32_t> ids;
    for (const MenuItem& item : menu) {
        ids.push_back(item.id);
    }
    return ids;
}

// Searches depth-first and returns the first item with that id, nested or not, or nullptr.
const MenuItem* Find(const std::vector<MenuItem>& menu, uint32_t id) {
    for (const MenuItem& item : menu) {
        if (item.id == id) {
            return &item;
        }
        if (const MenuItem* inner = Find(item.children, id)) {
            return inner;
        }
    }
    return nullptr;
}

class TrayMenuTest : public test::IsolatedTest {
  protected:
    // Points the program folder at a folder whose Language.ini is text.
    void UseLanguage(const std::string& text) {
        // Every call makes a new folder and points the program folder at it, so each language text
        // is read fresh.
        const std::string dir = test::MakeTempDir("lang");
        std::ofstream(dir + "/Language.ini") << text;
        os::SetProgramDirOverride(dir);
    }
};

// 2 hide settings × 6 vendors × 2 users × 4 vu values give 96 checked menus.
TEST_F(TrayMenuTest, ItemsFollowHiddenLinksEditionAccountAndVu) {
    const std::vector<std::string> vendors = {"", "pelorin", "PeLoRiN", "ruzava1", "RUZAVA1", "other"};
    const std::vector<std::string> users = {"", "alice"};
    const std::vector<std::string> vus = {"", "0", "1", "7"};
    for (const bool hide : {false, true}) {
        // "Menu_hide=hide" hides the links, and an empty value keeps them.
        UseLanguage(std::string("[Menu]\nMenu_hide=") + (hide ? "hide" : "") +
                    "\nMenu5=Site\nMenu6=Q&A\nMenu7=More\nMenu12=Buy\n");
        for (const std::string& vendor : vendors) {
            for (const std::string& userName : users) {
                for (const std::string& vu : vus) {
                    SCOPED_TRACE("hide=" + std::to_string(hide) + " vendor=" + vendor + " user=" + userName +
                                 " vu=" + vu);
                    std::string lower = vendor;
                    for (char& c : lower) {
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    }
                    // The vendor is compared without case, so "PeLoRiN" counts as ours and
                    // "RUZAVA1" does not.
                    const bool ours = lower.empty() || lower == "pelorin";
                    // ("", "alice", "7") shows no purchase item, while ("", "alice", "0") and ("",
                    // "alice", "") do.
                    const bool purchase = ours && !userName.empty() && (vu.empty() || vu == "0");
                    // Four fixed items, then optionally a separator and three links, a separator,
                    // optionally the purchase item and its separator, and exit last.
                    std::vector<uint32_t> want = {kCmdTrayShow, kCmdTrayOptions, kCmdTrayLog,
                                                  kCmdChangePassword};
                    if (!hide) {
                        want.insert(want.end(), {0, kCmdSite2, kCmdQuestions, kCmdNubo8});
                    }
                    want.push_back(0);
                    if (purchase) {
                        want.insert(want.end(), {kCmdTrayPurchase, 0});
                    }
                    want.push_back(kCmdMenuExit2);
                    EXPECT_EQ(Ids(BuildTrayMenu({vendor, userName, vu})), want);
                }
            }
        }
    }
}

TEST_F(TrayMenuTest, TextsAndBitmapsComeFromTheMenuSectionWithDefaults) {
    // The shipped texts; a long text is cut like a read into 256 characters.
    UseLanguage("[Menu]\nMenu8=Show it\nMenu12=Buy\nMenu5=" + std::string(400, 'x') + "\n");
    // Links shown and purchase on: 4 + 4 + 1 + 2 + 1 = 12 items, with purchase at index 9.
    const std::vector<MenuItem> menu = BuildTrayMenu({"", "alice", ""});
    ASSERT_EQ(menu.size(), 12u);
    EXPECT_EQ(menu[0].text, "Show it");
    EXPECT_EQ(menu[0].bitmap, "179");
    EXPECT_EQ(menu[2].bitmap, "177");
    EXPECT_EQ(menu[5].id, kCmdSite2);
    EXPECT_EQ(menu[5].bitmap, "175");
    // The 400 characters of Menu5 come back as 255.
    EXPECT_EQ(menu[5].text, std::string(255, 'x'));
    EXPECT_EQ(menu[9].text, "Buy");
    // Missing keys: the built-in defaults, empty link texts.
    EXPECT_EQ(Find(menu, kCmdTrayOptions)->text, "选  项");
    EXPECT_EQ(Find(menu, kCmdTrayLog)->text, "查看日志");
    EXPECT_EQ(Find(menu, kCmdChangePassword)->text, "修改密码");
    EXPECT_EQ(Find(menu, kCmdMenuExit2)->text, "退  出");
    // This text has no Menu6 key, so the link's text stays empty.
    EXPECT_EQ(Find(menu, kCmdQuestions)->text, "");
    for (const MenuItem& item : menu) {
        EXPECT_TRUE(item.children.empty());
    }
}

TEST_F(TrayMenuTest, TheShippedMainMenuIsTranslatedWhole) {
    const std::vector<MenuItem> menu = TranslateMainMenu(MainMenuResource());
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].text, "系统(&S)");
    EXPECT_EQ(menu[1].text, "帮助(&H)");
    EXPECT_EQ(Find(menu, kCmdRegisterGuide)->text, "注册新用户(&R)");
    EXPECT_EQ(Find(menu, kCmdRegisterGuide)->bitmap, "177");
    EXPECT_EQ(Find(menu, kCmdMenuExit)->text, "退出(&X)");
    EXPECT_EQ(Find(menu, kCmdHelpAbout)->text, "关于(&A)");
    EXPECT_EQ(menu[0].children.size(), 5u);
    // children[3] has id 0: the separator keeps its place among the five.
    EXPECT_EQ(menu[0].children[3].id, 0u) << "the separator stays";
}

TEST_F(TrayMenuTest, MainMenuKeysTabsHiddenItemsAndTheFourthPopup) {
    // Keys read "<pop-up position>_menu_<id>", with -1 naming a pop-up's own text.
    UseLanguage(
        "[main_menu]\n"
        "0_menu_-1=hide\n"         // the first pop-up goes
        "0_menu_32773=Register\n"  // translated although its pop-up goes
        "1_menu_-1=Two\n"
        "2_menu_-1=Wrong\n"       // the fourth pop-up, at position 2, does not read this
        "4_menu_-1=Fourth_x\n"    // but this one; no tab in pop-up texts
        "0_menu_32782=Help_F1\n"  // "_" is a tab
        "1_menu_32775=hide\n"     // removed by id
        "4_menu_57670=About\n");
    // Pop-ups met in order: P1 (position 0), P2 (1), P3 nested in P2 (0), P4 (2).
    std::vector<MenuItem> menu = {
        {0, "P1", "", {{kCmdRegisterGuide, "r", "", {}}}},
        {0, "P2", "", {{0, "P3", "", {{kCmdSuggest, "s", "", {}}}}}},
        {0,
         "P4",
         "",
         {{kCmdHelpFile, "h", "", {}},
          {kCmdHelpFriend, "f", "", {}},
          {},
          {kCmdSite, "w", "", {}},
          {kCmdHelpAbout, "a", "", {}}}},
    };
    menu = TranslateMainMenu(std::move(menu));
    ASSERT_EQ(menu.size(), 2u) << "the hidden first pop-up is gone";
    EXPECT_EQ(menu[0].text, "Two");
    // P3, at position 0 in P2, reads the same hide value as P1, so P2 ends up empty.
    ASSERT_EQ(menu[0].children.size(), 0u) << "P3 read 0_menu_-1 = hide";
    EXPECT_EQ(menu[1].text, "Fourth_x");
    // kCmdHelpFriend is dropped by the hide line, while the empty item stays as separator 0.
    EXPECT_EQ(Ids(menu[1].children), (std::vector<uint32_t>{kCmdHelpFile, 0, kCmdSite, kCmdHelpAbout}));
    // "_" becomes a tab in item texts, but the pop-up text "Fourth_x" keeps its underscore.
    EXPECT_EQ(menu[1].children[0].text, "Help\tF1");
    // kCmdSite has no key in the section, so its text "w" is replaced by an empty one.
    EXPECT_EQ(menu[1].children[2].text, "") << "a missing key empties the text";
    EXPECT_EQ(menu[1].children[3].text, "About");
}

}  // namespace
}  // namespace ravel
