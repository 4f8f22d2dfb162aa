// The two menus the controller hands the view: the tray's pop-up (built anew for every account state) and
// the main window's menu bar, both with their texts from Language.ini. Window-free: the view draws the
// items as given.
#pragma once

#include <string>
#include <vector>

#include "client/main_window_view.h"

namespace ravel {

// What decides the tray menu's optional items besides Language.ini.
struct TrayMenuState {
    std::string vendor;    // the root setting "vendor", as stored
    std::string userName;  // the logged-in account, empty when none
    std::string vu;        // the account's "vu" setting, empty when missing
};

// The tray's pop-up: show, options, log, change password, the web links (unless Menu/Menu_hide is
// "hide"), the purchase item (only for our own edition with an account logged in whose "vu" is missing
// or zero) and exit, with separators between the groups; texts from section "Menu".
std::vector<MenuItem> BuildTrayMenu(const TrayMenuState& state);

// The main window's menu bar as it stands in the resources: two pop-ups (the system menu and help) with
// the resources' own texts.
std::vector<MenuItem> MainMenuResource();

// The menu's texts from section "main_menu": the key of an item is its position, "_menu_" and its
// command id (-1 for a pop-up; the fourth pop-up met, counted over the whole menu, uses 4 as its
// position). "_" in a text stands for a tab, "hide" removes the item, a missing key gives an empty text.
std::vector<MenuItem> TranslateMainMenu(std::vector<MenuItem> menu);

}  // namespace ravel
