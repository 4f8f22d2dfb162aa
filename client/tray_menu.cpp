// The tray's pop-up and the main window's menu bar, with their texts from Language.ini.
#include "client/tray_menu.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/text_util.h"
#include "platform/language.h"
#include "platform/utility.h"

namespace ravel {
namespace {

// Texts of the tray menu are read with 256 characters.
constexpr size_t kTrayTextChars = 256;

std::string MenuText(const char* key, const char* def) {
    return LoadLanguageText("Menu", key, def, kTrayTextChars);
}

MenuItem Item(uint32_t id, std::string text, std::string bitmap = {}) {
    return MenuItem{id, std::move(text), std::move(bitmap), {}};
}

MenuItem Separator() {
    return MenuItem{};
}

bool IsSeparator(const MenuItem& item) {
    return item.id == 0 && item.children.empty();
}

// Removes the item at position when it is a separator (the groups' dividers are the only items ever
// removed by position: a changed layout cannot take a command away).
void DropSeparatorAt(std::vector<MenuItem>& menu, size_t position) {
    if (position < menu.size() && IsSeparator(menu[position])) {
        menu.erase(menu.begin() + static_cast<std::ptrdiff_t>(position));
    }
}

void DropId(std::vector<MenuItem>& menu, uint32_t id) {
    std::erase_if(menu, [id](const MenuItem& item) { return item.id == id; });
}

bool ShowsPurchase(const TrayMenuState& state) {
    std::string vendor = state.vendor;
    CUtility::ToLowerInPlace(vendor);
    if (!vendor.empty() && vendor != "pelorin") {
        return false;  // another edition sells nothing here
    }
    return !state.userName.empty() && AtoI(state.vu) == 0;
}

// One level of the main menu; popups counts the pop-ups met so far over the whole menu.
void TranslateLevel(std::vector<MenuItem>& menu, int& popups) {
    std::vector<size_t> hidden;
    for (size_t position = 0; position < menu.size(); ++position) {
        MenuItem& item = menu[position];
        if (IsSeparator(item)) {
            continue;
        }
        const bool popup = !item.children.empty() || item.id == 0;
        int keyPosition = static_cast<int>(position);
        if (popup && ++popups == 4) {
            keyPosition = 4;
        }
        char key[48];
        std::snprintf(key, sizeof key, "%d_menu_%lld", keyPosition,
                      popup ? -1LL : static_cast<long long>(item.id));
        std::string text = LoadLanguageText("main_menu", key, "");
        if (text == "hide") {
            hidden.push_back(position);
        } else {
            if (!popup) {
                std::replace(text.begin(), text.end(), '_', '\t');
            }
            item.text = std::move(text);
        }
        if (popup) {
            TranslateLevel(item.children, popups);
        }
    }
    // Hidden commands go by id (every item of that id on this level), hidden pop-ups by position.
    std::vector<uint32_t> hiddenIds;
    for (auto it = hidden.rbegin(); it != hidden.rend(); ++it) {
        if (menu[*it].id != 0) {
            hiddenIds.push_back(menu[*it].id);
        } else {
            menu.erase(menu.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
    for (const uint32_t id : hiddenIds) {
        DropId(menu, id);
    }
}

}  // namespace

std::vector<MenuItem> BuildTrayMenu(const TrayMenuState& state) {
    // The resource layout, by position: 0 show, 1 options, 2 log, 3 change password, 4 divider,
    // 5..7 the web links, 8 divider, 9 purchase, 10 divider, 11 exit.
    std::vector<MenuItem> menu = {
        Item(kCmdTrayShow, MenuText("Menu8", "显示主窗口"), "179"),
        Item(kCmdTrayOptions, MenuText("Menu9", "选  项")),
        Item(kCmdTrayLog, MenuText("Menu10", "查看日志"), "177"),
        Item(kCmdChangePassword, MenuText("Menu13", "修改密码")),
        Separator(),
        Item(kCmdSite2, MenuText("Menu5", ""), "175"),
        Item(kCmdQuestions, MenuText("Menu6", "")),
        Item(kCmdNubo8, MenuText("Menu7", "")),
        Separator(),
        Item(kCmdTrayPurchase, MenuText("Menu12", "")),
        Separator(),
        Item(kCmdMenuExit2, MenuText("Menu11", "退  出")),
    };
    const bool hideLinks = MenuText("Menu_hide", "") == "hide";
    if (hideLinks) {
        DropId(menu, kCmdSite2);
        DropId(menu, kCmdQuestions);
        DropId(menu, kCmdNubo8);
        DropSeparatorAt(menu, 4);
    }
    if (!ShowsPurchase(state)) {
        DropId(menu, kCmdTrayPurchase);
        DropSeparatorAt(menu, hideLinks ? 5 : 9);
    }
    return menu;
}

std::vector<MenuItem> MainMenuResource() {
    MenuItem system{0, "System", {}, {}};
    system.children = {
        Item(kCmdRegisterGuide, "Register", "177"),
        Item(kCmdDomainManagement, "Domains"),
        Item(kCmdSite, "Web site"),
        Separator(),
        Item(kCmdMenuExit, "Exit"),
    };
    MenuItem help{0, "Help", {}, {}};
    help.children = {
        Item(kCmdHelpFile, "Help topics"), Item(kCmdHelpFriend, "Online help"),
        Item(kCmdSuggest, "Feedback"),     Separator(),
        Item(kCmdHelpAbout, "About"),
    };
    return {std::move(system), std::move(help)};
}

std::vector<MenuItem> TranslateMainMenu(std::vector<MenuItem> menu) {
    int popups = 0;
    TranslateLevel(menu, popups);
    return menu;
}

}  // namespace ravel
