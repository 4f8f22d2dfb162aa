// The per-account section set and the service's slot sections.
#include "ipc/user_segments.h"

#include <atomic>

namespace ravel {
namespace {

// Joins a base name and its suffix, e.g. kSlotUsername with "1" gives
// "ravelServiceSharedMemoryUsername_1"; CShareMem lower-cases the result, so an account name's
// letter case leads to the same section.
std::string Named(std::string_view base, std::string_view suffix) {
    std::string name(base);
    name += suffix;
    return name;
}

// Read from any thread through TheUserSegments; g_owned holds the same set's ownership so that the
// set lives until it is replaced.
std::atomic<UserSegments*> g_segments{nullptr};
std::unique_ptr<UserSegments> g_owned;  // touched only by start-up and exit (SetUserSegments)

}  // namespace

// The slot number becomes a decimal suffix; the three sections are global, without events, and all
// opened with the same open mode.
ServiceSlotSections::ServiceSlotSections(int slot, SectionOpen open)
    : username(kShareGlobal, Named(section::kSlotUsername, std::to_string(slot)), kTextBlockSize, false,
               open),
      password(kShareGlobal, Named(section::kSlotPassword, std::to_string(slot)), kTextBlockSize, false,
               open),
      processID(kShareGlobal, Named(section::kSlotProcessID, std::to_string(slot)), kTextBlockSize, false,
                open) {}

// Opened or created in the global scope under the account's name, unlike the client's
// session-scoped copy of the same base name.
std::unique_ptr<CShareMem> OpenServiceAccountPassword(std::string_view userName) {
    return std::make_unique<CShareMem>(kShareGlobal, Named(section::kDDNSPassword, userName), kTextBlockSize);
}

std::unique_ptr<CShareMem> OpenServiceMessageEvent() {
    return std::make_unique<CShareMem>(kShareGlobal, section::kServiceMessageEvent, kMessageSlotSize);
}

// scope is declared before every section, so it is set before the initialisers below read it;
// messageWndHWND is global whatever silent says, and slot0 is existing-only whatever open says.
UserSegments::UserSegments(std::string_view accountName, bool silent, SectionOpen open)
    : scope(silent ? kShareGlobal : kShareSession),
      domainList(scope, Named(section::kDomainList, accountName), kDomainListCapacity, false, open),
      serviceStatus(scope, Named(section::kServiceStatus, accountName), kServiceStatusCapacity, false, open),
      userIsVipOrNot(scope, Named(section::kUserIsVipOrNot, accountName), kTextBlockSize, false, open),
      logList(scope, Named(section::kLogList, accountName), kLogListCapacity, false, open),
      saveDomainList(scope, Named(section::kSaveDomainList, accountName), kSaveDomainListCapacity, false,
                     open),
      oldPassword(scope, Named(section::kChangePasswordOldPwd, accountName), kTextBlockSize, false, open),
      newPassword(scope, Named(section::kChangePasswordNewPwd, accountName), kTextBlockSize, false, open),
      messageBox(scope, Named(section::kMessageBox, accountName), kTextBlockSize, false, open),
      userCheckID(scope, Named(section::kUserCheckID, accountName), kUserCheckIDCapacity, false, open),
      messageWndHWND(kShareGlobal, Named(section::kMessageWndHWND, accountName), kTextBlockSize, false, open),
      exeMessage(scope, Named(section::kExeMessageEvent, accountName), kMessageSlotSize, false, open),
      uiMessage(scope, Named(section::kUIMessageEvent, accountName), kMessageSlotSize, false, open),
      showHtmlFlag(scope, Named(section::kShowHtmlFlag, accountName), kMessageSlotSize, false, open),
      ddnsPassword(scope, Named(section::kDDNSPassword, accountName), kTextBlockSize, false, open),
      detectionContent(scope, Named(section::kDetectionContent, accountName), kDetectionContentSize, false,
                       open),
      slot0(0, SectionOpen::kExistingOnly),
      natMapInfo(scope, Named(section::kNatMapInfo, accountName), kNatMapCapacity, false, open) {}

std::unique_ptr<UserSegments> OpenUserSegments(std::string_view accountName, bool silent, SectionOpen open) {
    return std::make_unique<UserSegments>(accountName, silent, open);
}

// The acquire load pairs with the release store in SetUserSegments: a thread that sees the pointer
// also sees the fully constructed set.
UserSegments* TheUserSegments() {
    return g_segments.load(std::memory_order_acquire);
}

void SetUserSegments(std::unique_ptr<UserSegments> segments) {
    // The pointer is published before ownership moves, so any later load finds the new set (or
    // null) and never the one destroyed on the next line.
    g_segments.store(segments.get(), std::memory_order_release);
    g_owned = std::move(segments);  // the previous set, if any, is closed here
}

}  // namespace ravel
