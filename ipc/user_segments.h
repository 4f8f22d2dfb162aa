// The per-account section set that the client shares with the desktop side and the service, and the
// service's slot sections: names, sizes, scopes and the order in which they are opened.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ipc/records.h"
#include "ipc/segment_records.h"
#include "ipc/share_mem.h"

namespace ravel {

// Base names of the sections; those ending in '_' are followed by the account name (or the slot number).
namespace section {
inline constexpr std::string_view kDomainList = "ravelSharedMemoryDomainList_";
inline constexpr std::string_view kServiceStatus = "ravelSharedMemoryServiceStatus_";
inline constexpr std::string_view kUserIsVipOrNot = "ravelSharedMemoryUserIsVipOrNot_";
inline constexpr std::string_view kLogList = "ravelSharedMemoryLogList_";
inline constexpr std::string_view kSaveDomainList = "ravelSharedMemorySaveDomainList_";
inline constexpr std::string_view kChangePasswordOldPwd = "ravelSharedMemoryChangePasswordOldPwd_";
inline constexpr std::string_view kChangePasswordNewPwd = "ravelSharedMemoryChangePasswordNewPwd_";
inline constexpr std::string_view kMessageBox = "ravelSharedMemoryMessageBox_";
inline constexpr std::string_view kUserCheckID = "ravelSharedMemoryUserCheckID_";
inline constexpr std::string_view kMessageWndHWND = "ravelSharedMemoryMessageWndHWND_";
inline constexpr std::string_view kExeMessageEvent = "ravelSharedMemoryExeMessageEvent_";
inline constexpr std::string_view kUIMessageEvent = "ravelSharedMemoryUIMessageEvent_";
inline constexpr std::string_view kShowHtmlFlag = "ravelSharedMemoryShowHtmlFlag_";
inline constexpr std::string_view kDDNSPassword = "ravelServiceSharedMemoryDDNSPassword_";
inline constexpr std::string_view kDetectionContent = "ravelServiceSharedMemoryDetectionContent_";
inline constexpr std::string_view kNatMapInfo = "ravelSharedMemoryNatMapInfo_";
inline constexpr std::string_view kSlotUsername = "ravelServiceSharedMemoryUsername_";
inline constexpr std::string_view kSlotPassword = "ravelServiceSharedMemoryPassword_";
inline constexpr std::string_view kSlotProcessID = "ravelServiceSharedMemoryProcessID_";
inline constexpr std::string_view kServiceMessageEvent = "ravelSharedMemoryServiceMessageEvent";
}  // namespace section

// The value the "ShowHtmlFlag" slot takes to ask the UI for the notice page.
inline constexpr int32_t kShowHtmlNotice = 12;

// The three global sections of one service slot (0 or 1): the account's user name in lower case, its
// password, and the client's process id as a 32-bit value at offset 0. 60 bytes each. Only the service
// creates them (kOpenOrCreate); clients open them existing-only, so a client started before the service
// finds none (no data areas: whoever writes there checks HasData and writes nothing) and never becomes
// their owner.
struct ServiceSlotSections {
    ServiceSlotSections(int slot, SectionOpen open);

    CShareMem username;
    CShareMem password;
    CShareMem processID;
};

// The service's global "DDNSPassword" section of the account userName (60 bytes).
std::unique_ptr<CShareMem> OpenServiceAccountPassword(std::string_view userName);

// The service's global "ServiceMessageEvent" slot (4 bytes): 4 after its removal, 5 when that failed.
std::unique_ptr<CShareMem> OpenServiceMessageEvent();
inline constexpr int32_t kServiceRemoved = 4;
inline constexpr int32_t kServiceRemoveFailed = 5;

// Every section of the client for one account, opened in the order of the members (which is the order of
// construction). "Account" sections use the session scope when the client runs interactively and the
// global scope when it runs silently under the service; the others are always global. No section has an
// event. A section that cannot be opened stays without a data area; the others work regardless. The
// service's slot-0 sections are opened existing-only whatever open says (see ServiceSlotSections).
struct UserSegments {
    // Opens the set of accountName (the names are case-insensitive); kExistingOnly for programs that only
    // look at a running client's sections.
    UserSegments(std::string_view accountName, bool silent, SectionOpen open = SectionOpen::kOpenOrCreate);

    const int scope;  // kShareSession or kShareGlobal: the scope of the account sections

    CShareMemArray<DomainGroup> domainList;            // the account's groups, packed from record 0
    CShareMemArray<StatusTexts> serviceStatus;         // record 0: the seven status texts
    CShareMem userIsVipOrNot;                          // text: the account kind label
    CShareMemArray<LogListEntry> logList;              // record 0: one operation-log entry
    CShareMemArray<EditedDomainGroup> saveDomainList;  // the groups as edited in the UI
    CShareMem oldPassword;                             // text: old password for the change-password command
    CShareMem newPassword;                             // text: new password, as above
    CShareMem messageBox;                              // text to show with the next UI message
    CShareMemArray<LoginKeys> userCheckID;             // record 0: the account's key block
    CShareMem messageWndHWND;                          // global; reserved for the UI, only opened here
    CShareMem exeMessage;                              // int32: code from the UI to the client
    CShareMem uiMessage;                               // int32: code from the client to the UI
    CShareMem showHtmlFlag;                            // int32: kShowHtmlNotice asks for the notice page
    CShareMem ddnsPassword;                            // text: the password handed over by the service
    CShareMem detectionContent;                        // text of up to 199 bytes; nothing writes it
    ServiceSlotSections slot0;                         // global: service slot 0, existing only
    CShareMemArray<NatMapEntry> natMapInfo;            // the NAT mapping table (first ten records)
};

// Opens the client's section set for accountName (see UserSegments). Done once per process by the client;
// tools open their own, existing-only. Never null.
std::unique_ptr<UserSegments> OpenUserSegments(std::string_view accountName, bool silent,
                                               SectionOpen open = SectionOpen::kOpenOrCreate);

// The process's section set, reachable from every thread; null when the process has none.
UserSegments* TheUserSegments();
// Installs the process's section set at start-up (or, with null, closes it at exit). The threads that use
// it must be stopped before it is replaced or cleared.
void SetUserSegments(std::unique_ptr<UserSegments> segments);

}  // namespace ravel
