// Message codes between the desktop UI and the client (both directions, with their names), sending a code
// to the UI, and the client's receiving loop for the UI's codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string_view>

namespace ravel {

class CShareMem;
struct UserSegments;

// Codes from the UI to the client, in "ExeMessageEvent".
inline constexpr int32_t WM_RAVEL_EXIT = 2;
inline constexpr int32_t WM_RAVEL_BTN_REFRESH = 3;
inline constexpr int32_t WM_RAVEL_BTN_SAVE = 4;
inline constexpr int32_t WM_RAVEL_RELOGIN = 8;
inline constexpr int32_t WM_RAVEL_VERIFYSUCCESS = 18;
inline constexpr int32_t WM_RAVEL_VERIFYFAILED = 19;
inline constexpr int32_t WM_RAVEL_YUNINFOCHANGE = 20;
inline constexpr int32_t WM_RAVEL_WAIT_UI = 21;
inline constexpr int32_t WM_RAVEL_CHECKUSERSTATUS = 22;
// The repair request that other programs of the suite send as a window message (0x2413), taken from the
// slot as well.
inline constexpr int32_t WM_RAVEL_REPAIR = 0x2413;

// Codes from the client to the UI, in "UIMessageEvent".
inline constexpr int32_t WM_RAVEL_NEED_LOGIN = 1;
inline constexpr int32_t WM_RAVEL_SERVICE_INSTALLED = 2;
inline constexpr int32_t WM_RAVEL_SERVICE_INSTALL_FAILED = 3;
inline constexpr int32_t WM_RAVEL_SERVICE_REMOVE_FAILED = 5;
inline constexpr int32_t WM_RAVEL_PASSWORD_CHANGED = 6;
inline constexpr int32_t WM_RAVEL_PASSWORD_CHANGE_FAILED = 7;
inline constexpr int32_t WM_RAVEL_STATUS_CHANGED = 8;
inline constexpr int32_t WM_RAVEL_DOMAINLIST_CHANGED = 9;
inline constexpr int32_t WM_RAVEL_LOGIN_SUCCESS = 10;
inline constexpr int32_t WM_RAVEL_LOGIN_FAILED = 11;
inline constexpr int32_t WM_RAVEL_LOG_ENTRY = 13;
inline constexpr int32_t WM_RAVEL_REPAIR_SUCCESS = 20;
inline constexpr int32_t WM_RAVEL_REPAIR_FAILED = 21;
inline constexpr int32_t WM_RAVEL_NEED_VERIFY = 22;
inline constexpr int32_t WM_RAVEL_VPN_CONFLICT = 24;
inline constexpr int32_t WM_RAVEL_NAT_LINE = 25;
inline constexpr int32_t WM_RAVEL_NAT_CARRIER = 27;
inline constexpr int32_t WM_RAVEL_YUN_START_FAILED = 29;
inline constexpr int32_t WM_RAVEL_USERSTATUS_FAILED = 30;
inline constexpr int32_t WM_RAVEL_USERSTATUS_YES = 31;
inline constexpr int32_t WM_RAVEL_USERSTATUS_NO = 32;
inline constexpr int32_t WM_RAVEL_INSTALL_ADAPTER = 33;

// A code and its name.
struct MessageName {
    int32_t code;
    std::string_view name;
};

// The codes of each direction with their names.
inline constexpr MessageName kExeMessages[] = {
    {WM_RAVEL_EXIT, "WM_RAVEL_EXIT"},
    {WM_RAVEL_BTN_REFRESH, "WM_RAVEL_BTN_REFRESH"},
    {WM_RAVEL_BTN_SAVE, "WM_RAVEL_BTN_SAVE"},
    {WM_RAVEL_RELOGIN, "WM_RAVEL_RELOGIN"},
    {WM_RAVEL_VERIFYSUCCESS, "WM_RAVEL_VERIFYSUCCESS"},
    {WM_RAVEL_VERIFYFAILED, "WM_RAVEL_VERIFYFAILED"},
    {WM_RAVEL_YUNINFOCHANGE, "WM_RAVEL_YUNINFOCHANGE"},
    {WM_RAVEL_WAIT_UI, "WM_RAVEL_WAIT_UI"},
    {WM_RAVEL_CHECKUSERSTATUS, "WM_RAVEL_CHECKUSERSTATUS"},
    {WM_RAVEL_REPAIR, "WM_RAVEL_REPAIR"},
};
inline constexpr MessageName kUIMessages[] = {
    {WM_RAVEL_NEED_LOGIN, "WM_RAVEL_NEED_LOGIN"},
    {WM_RAVEL_SERVICE_INSTALLED, "WM_RAVEL_SERVICE_INSTALLED"},
    {WM_RAVEL_SERVICE_INSTALL_FAILED, "WM_RAVEL_SERVICE_INSTALL_FAILED"},
    {WM_RAVEL_SERVICE_REMOVE_FAILED, "WM_RAVEL_SERVICE_REMOVE_FAILED"},
    {WM_RAVEL_PASSWORD_CHANGED, "WM_RAVEL_PASSWORD_CHANGED"},
    {WM_RAVEL_PASSWORD_CHANGE_FAILED, "WM_RAVEL_PASSWORD_CHANGE_FAILED"},
    {WM_RAVEL_STATUS_CHANGED, "WM_RAVEL_STATUS_CHANGED"},
    {WM_RAVEL_DOMAINLIST_CHANGED, "WM_RAVEL_DOMAINLIST_CHANGED"},
    {WM_RAVEL_LOGIN_SUCCESS, "WM_RAVEL_LOGIN_SUCCESS"},
    {WM_RAVEL_LOGIN_FAILED, "WM_RAVEL_LOGIN_FAILED"},
    {WM_RAVEL_LOG_ENTRY, "WM_RAVEL_LOG_ENTRY"},
    {WM_RAVEL_REPAIR_SUCCESS, "WM_RAVEL_REPAIR_SUCCESS"},
    {WM_RAVEL_REPAIR_FAILED, "WM_RAVEL_REPAIR_FAILED"},
    {WM_RAVEL_NEED_VERIFY, "WM_RAVEL_NEED_VERIFY"},
    {WM_RAVEL_VPN_CONFLICT, "WM_RAVEL_VPN_CONFLICT"},
    {WM_RAVEL_NAT_LINE, "WM_RAVEL_NAT_LINE"},
    {WM_RAVEL_NAT_CARRIER, "WM_RAVEL_NAT_CARRIER"},
    {WM_RAVEL_YUN_START_FAILED, "WM_RAVEL_YUN_START_FAILED"},
    {WM_RAVEL_USERSTATUS_FAILED, "WM_RAVEL_USERSTATUS_FAILED"},
    {WM_RAVEL_USERSTATUS_YES, "WM_RAVEL_USERSTATUS_YES"},
    {WM_RAVEL_USERSTATUS_NO, "WM_RAVEL_USERSTATUS_NO"},
    {WM_RAVEL_INSTALL_ADAPTER, "WM_RAVEL_INSTALL_ADAPTER"},
};

// The name of a code from the UI (or to the UI); empty when the code is not one of the table.
std::string_view ExeMessageName(int32_t code);
std::string_view UIMessageName(int32_t code);
// The code of a name from the UI's table (letter case ignored); none for other names.
std::optional<int32_t> ExeMessageCode(std::string_view name);

// The step of the waits for the UI below, unless a caller gives another.
inline constexpr std::chrono::milliseconds kUIMessageStep{100};

// Sends code to the UI through slot ("UIMessageEvent"): when the slot still holds an unread code, waits
// one step (100 ms) once, then writes code over whatever it holds. False when the slot has no data area.
bool SendUIMessage(CShareMem& slot, int32_t code, const std::stop_token& stop = {},
                   std::chrono::milliseconds step = kUIMessageStep);

// Waits in steps (of 100 ms) while busy(slot value) holds: at most maxSteps steps (no limit when
// negative), ending early when stop is requested. True when the value ended not busy (or the slot has no
// data area).
bool WaitUIMessage(const CShareMem& slot, const std::function<bool(int32_t)>& busy, int maxSteps,
                   const std::stop_token& stop = {}, std::chrono::milliseconds step = kUIMessageStep);

// What the receiving loop does for each code from the UI; codes of kExeMessages without an entry, and all
// other codes, are only logged.
using UIMessageHandlers = std::map<int32_t, std::function<void()>>;

// The client's receiving loop (run it on its own std::jthread): while segments or its "ExeMessageEvent"
// is missing, or the slot holds 0, waits 100 ms (interrupted by stop); otherwise logs "Receive Message
// <name>" ("default" for unknown codes), runs the code's handler on this thread, and writes 0 back unless
// the UI has put a newer code there meanwhile; a handler that throws (anything) is logged and the loop goes
// on. Ends when stop is requested, logging "HandleUIMessageThread exit". segments must outlive the loop.
// While the loop's own section object is the slot's only holder, nobody else can write a code, so instead
// of polling it waits for someone to open the slot (at most 10 s, then it looks again); from an open or
// close on, and while any other holder (another process, another object of this one) has the slot open,
// it polls every 100 ms. A code is therefore read within about 100 ms of being written by anyone who opens
// the slot to write it; writes through the loop's own object are not watched.
void HandleUIMessageThread(const std::stop_token& stop, UserSegments* segments, UIMessageHandlers handlers);

}  // namespace ravel
