// The per-account section set and the service's slot sections.
#include "ipc/user_segments.h"

#include <atomic>

namespace ravel {
namespace {

std::string Named(std::string_view base, std::string_view suffix) {
    std::string name(base);
    name += suffix;
    return name;
}

std::atomic<UserSegments*> g_segments{nullptr};
std::unique_ptr<UserSegments> g_owned;  // touched only by start-up and exit (SetUserSegments)

}  // namespace

ServiceSlotSections::ServiceSlotSections(int slot)
    : username(kShareGlobal, Named(section::kSlotUsername, std::to_string(slot)), kTextBlockSize),
      password(kShareGlobal, Named(section::kSlotPassword, std::to_string(slot)), kTextBlockSize),
      processID(kShareGlobal, Named(section::kSlotProcessID, std::to_string(slot)), kTextBlockSize) {}

std::unique_ptr<CShareMem> OpenServiceAccountPassword(std::string_view userName) {
    return std::make_unique<CShareMem>(kShareGlobal, Named(section::kDDNSPassword, userName), kTextBlockSize);
}

std::unique_ptr<CShareMem> OpenServiceMessageEvent() {
    return std::make_unique<CShareMem>(kShareGlobal, section::kServiceMessageEvent, kMessageSlotSize);
}

UserSegments::UserSegments(std::string_view accountName, bool silent)
    : scope(silent ? kShareGlobal : kShareSession),
      domainList(scope, Named(section::kDomainList, accountName), kDomainListCapacity),
      serviceStatus(scope, Named(section::kServiceStatus, accountName), kServiceStatusCapacity),
      userIsVipOrNot(scope, Named(section::kUserIsVipOrNot, accountName), kTextBlockSize),
      logList(scope, Named(section::kLogList, accountName), kLogListCapacity),
      saveDomainList(scope, Named(section::kSaveDomainList, accountName), kSaveDomainListCapacity),
      oldPassword(scope, Named(section::kChangePasswordOldPwd, accountName), kTextBlockSize),
      newPassword(scope, Named(section::kChangePasswordNewPwd, accountName), kTextBlockSize),
      messageBox(scope, Named(section::kMessageBox, accountName), kTextBlockSize),
      userCheckID(scope, Named(section::kUserCheckID, accountName), kUserCheckIDCapacity),
      messageWndHWND(kShareGlobal, Named(section::kMessageWndHWND, accountName), kTextBlockSize),
      exeMessage(scope, Named(section::kExeMessageEvent, accountName), kMessageSlotSize),
      uiMessage(scope, Named(section::kUIMessageEvent, accountName), kMessageSlotSize),
      showHtmlFlag(scope, Named(section::kShowHtmlFlag, accountName), kMessageSlotSize),
      ddnsPassword(scope, Named(section::kDDNSPassword, accountName), kTextBlockSize),
      detectionContent(scope, Named(section::kDetectionContent, accountName), kDetectionContentSize),
      slot0(0),
      natMapInfo(scope, Named(section::kNatMapInfo, accountName), kNatMapCapacity) {}

std::unique_ptr<UserSegments> OpenUserSegments(std::string_view accountName, bool silent) {
    return std::make_unique<UserSegments>(accountName, silent);
}

UserSegments* TheUserSegments() {
    return g_segments.load(std::memory_order_acquire);
}

void SetUserSegments(std::unique_ptr<UserSegments> segments) {
    g_segments.store(segments.get(), std::memory_order_release);
    g_owned = std::move(segments);  // the previous set, if any, is closed here
}

}  // namespace ravel
