// The per-account section set (names, order, sizes, scopes), the records read and written in it, sending a
// code to the UI, and the receiving loop for the UI's codes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/segment_records.h"
#include "ipc/share_mem.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "tests/ipc/child_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

using std::chrono::milliseconds;

// Fixture for every test that opens sections: the prefix read in SetUp is what each expected
// section name and /dev/shm path below is built from, and TearDown fails the test if any entry
// with that prefix is left. So each test must have closed every section it opened by the time
// TearDown runs.
class UserSegmentsTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // Read only after the base SetUp has run, so the value comes from the environment that
        // SetUp leaves in place.
        prefix_ = std::getenv("RAVEL_SHM_PREFIX");
    }
    void TearDown() override {
        // The sink is detached before the check so that no later service call appends to g_lines
        // after the test is done with it.
        SetShareMemServiceLog(nullptr);
        // Subclasses reset their own sections before calling this, because an open section still
        // has its entry and would make this list non-empty.
        EXPECT_EQ(test::ShmEntries(prefix_), std::vector<std::string>{});
        IsolatedTest::TearDown();
    }
    std::string prefix_;
};

// The service's log lines about sections, in order (the service's sink is how the order is seen).
std::mutex g_linesLock;
// Appended to only through CollectLine. The tests clear and read it while no sink is installed, so
// those accesses take no lock.
std::vector<std::string> g_lines;
// Sink for SetShareMemServiceLog. The lock keeps appends from different threads apart, and
// emplace_back copies the text, so the caller's buffer may change after the call.
void CollectLine(const char* line) {
    std::lock_guard guard(g_linesLock);
    g_lines.emplace_back(line);
}

// Runs once per scope and expects 19 sections. Each one must appear in the log in the listed
// order, with the listed full name and size and no event. For example, domainList is 10 records of
// 2660 bytes (26600), and saveDomainList is 10 of 4540, the group stride the SegmentRecords test
// reads at.
TEST_F(UserSegmentsTest, SetOpensEverySectionInOrderWithItsScopeAndSize) {
    // The service has made its slot sections; the client finds them.
    const ServiceSlotSections service(0, SectionOpen::kOpenOrCreate);
    // The flag chooses the account sections' scope part: false gives ".s77." and true gives ".g.".
    // messageWndHWND and the slot sections stay under ".g." in both passes.
    for (const bool silent : {false, true}) {
        // Cleared before the sink is installed and the sink removed right after the call, so only
        // the lines of this one OpenUserSegments are counted.
        g_lines.clear();
        SetShareMemServiceLog(CollectLine);
        const auto set = OpenUserSegments("Alice", silent);
        SetShareMemServiceLog(nullptr);
        // The account part of each name is lower-cased, so "Alice" gives names ending in "_alice".
        const std::string account = silent ? "/" + prefix_ + ".g." : "/" + prefix_ + ".s77.";
        const std::string global = "/" + prefix_ + ".g.";
        const struct {
            const CShareMem* section;
            std::string name;
            size_t size;
        } expected[] = {
            {&set->domainList, account + "ravelsharedmemorydomainlist_alice", size_t{10} * 2660},
            {&set->serviceStatus, account + "ravelsharedmemoryservicestatus_alice", size_t{2} * 210},
            {&set->userIsVipOrNot, account + "ravelsharedmemoryuserisvipornot_alice", 60},
            {&set->logList, account + "ravelsharedmemoryloglist_alice", size_t{2} * 236},
            {&set->saveDomainList, account + "ravelsharedmemorysavedomainlist_alice", size_t{10} * 4540},
            {&set->oldPassword, account + "ravelsharedmemorychangepasswordoldpwd_alice", 60},
            {&set->newPassword, account + "ravelsharedmemorychangepasswordnewpwd_alice", 60},
            {&set->messageBox, account + "ravelsharedmemorymessagebox_alice", 60},
            {&set->userCheckID, account + "ravelsharedmemoryusercheckid_alice", size_t{2} * 288},
            {&set->messageWndHWND, global + "ravelsharedmemorymessagewndhwnd_alice", 60},
            {&set->exeMessage, account + "ravelsharedmemoryexemessageevent_alice", 4},
            {&set->uiMessage, account + "ravelsharedmemoryuimessageevent_alice", 4},
            {&set->showHtmlFlag, account + "ravelsharedmemoryshowhtmlflag_alice", 4},
            {&set->ddnsPassword, account + "ravelservicesharedmemoryddnspassword_alice", 60},
            {&set->detectionContent, account + "ravelservicesharedmemorydetectioncontent_alice", 200},
            {&set->slot0.username, global + "ravelservicesharedmemoryusername_0", 60},
            {&set->slot0.password, global + "ravelservicesharedmemorypassword_0", 60},
            {&set->slot0.processID, global + "ravelservicesharedmemoryprocessid_0", 60},
            {&set->natMapInfo, account + "ravelsharedmemorynatmapinfo_alice", size_t{20} * 288},
        };
        // The client creates its own sections and only opens the service's.
        std::vector<std::string> opened;
        // Only the two mapping lines count; any other log line is skipped.
        for (const auto& line : g_lines) {
            for (const std::string_view start :
                 {"CreateFileMappingA, input name:", "OpenFileMappingA, input name:"}) {
                if (line.starts_with(start)) {
                    // Keeps the prefix text and the name up to the next comma. A line without a
                    // later comma is kept whole, since find then returns npos.
                    opened.push_back(line.substr(0, line.find(',', start.size())));
                }
            }
        }
        // ASSERT rather than EXPECT, because opened[k] below would read past the end if fewer
        // lines were logged.
        ASSERT_EQ(opened.size(), std::size(expected)) << "silent " << silent;
        for (size_t k = 0; k < std::size(expected); ++k) {
            const auto& e = expected[k];
            // The slot sections are recognised by their address in the set. They are the only ones
            // the client opens rather than creates.
            const bool slot = e.section == &set->slot0.username || e.section == &set->slot0.password ||
                              e.section == &set->slot0.processID;
            EXPECT_EQ(opened[k],
                      (slot ? "OpenFileMappingA, input name:" : "CreateFileMappingA, input name:") + e.name)
                << "section " << k << " opened out of order";
            // Asserted first, since name and size mean nothing for a section that was not mapped.
            ASSERT_TRUE(e.section->HasData()) << e.name;
            EXPECT_EQ(e.section->FullName(), e.name);
            EXPECT_EQ(e.section->Size(), e.size) << e.name;
            EXPECT_FALSE(e.section->HasEvent()) << e.name;
        }
        // Capacity matches the record counts the sizes were written as: 10 records of 2660 bytes
        // and 20 of 288.
        EXPECT_EQ(set->scope, silent ? kShareGlobal : kShareSession);
        EXPECT_EQ(set->domainList.Capacity(), 10u);
        EXPECT_EQ(set->natMapInfo.Capacity(), 20u);
    }
}

// "alice" and "ALICE" in the session scope name the same sections, so a write through one is read
// through the other. The silent "Alice" set is in the global scope, so its messageBox is a
// different section and reads empty. The slot sections and messageWndHWND are global for both
// scopes and are shared.
TEST_F(UserSegmentsTest, AccountNamesDifferingInCaseShareOneSetAndScopesKeepSetsApart) {
    const ServiceSlotSections service(0, SectionOpen::kOpenOrCreate);
    const auto interactive = OpenUserSegments("alice", false);
    const auto sameInOtherCase = OpenUserSegments("ALICE", false);
    const auto silent = OpenUserSegments("Alice", true);
    interactive->messageBox.WriteText("interactive");
    interactive->slot0.processID.WriteInt(1234);
    interactive->messageWndHWND.WriteText("global for both");
    EXPECT_EQ(sameInOtherCase->messageBox.ReadText(), "interactive");
    EXPECT_EQ(silent->messageBox.ReadText(), "") << "session and global sets are apart";
    EXPECT_EQ(silent->slot0.processID.ReadInt(), 1234) << "slot sections are global";
    EXPECT_EQ(silent->messageWndHWND.ReadText(), "global for both");
}

// Clients started before the service find the slot sections Missing, and their writes there return
// false. No /dev/shm entry, nor its "lock." companion, appears. Once the service has made the
// sections, a newly opened client sees them, but an earlier one keeps its missing state.
TEST_F(UserSegmentsTest, ClientsNeverCreateTheServiceSlotSections) {
    const std::string slotFiles[] = {"ravelservicesharedmemoryusername_0",
                                     "ravelservicesharedmemorypassword_0",
                                     "ravelservicesharedmemoryprocessid_0"};
    // Either path existing would mean a client made something under the slot name.
    const auto exists = [this](const std::string& base) {
        return std::filesystem::exists("/dev/shm/" + prefix_ + ".g." + base) ||
               std::filesystem::exists("/dev/shm/lock." + prefix_ + ".g." + base);
    };
    // Clients started before the service, interactive or silent, find no slot sections and make none: the
    // service stays their maker and owner. A client's write there goes nowhere.
    const auto interactive = OpenUserSegments("alice", false);
    const auto silent = OpenUserSegments("bob", true);
    for (auto* client : {interactive.get(), silent.get()}) {
        for (const CShareMem* section :
             {&client->slot0.username, &client->slot0.password, &client->slot0.processID}) {
            EXPECT_FALSE(section->HasData());
            EXPECT_TRUE(section->Missing());
        }
        EXPECT_FALSE(client->slot0.password.WriteText("s3cret"));
        EXPECT_FALSE(client->slot0.processID.WriteInt(1234));
    }
    for (const auto& base : slotFiles) {
        EXPECT_FALSE(exists(base)) << base;
    }

    // The service, started next, is their first opener; a client started after it finds them.
    ServiceSlotSections service(0, SectionOpen::kOpenOrCreate);
    // False here shows that nothing, including the two earlier clients, created the section before
    // the service did.
    EXPECT_FALSE(service.password.FoundExisting());
    for (const auto& base : slotFiles) {
        struct stat st {};
        ASSERT_EQ(stat(("/dev/shm/" + prefix_ + ".g." + base).c_str(), &st), 0) << base;
        // The owner is this process's effective user, the one that ran the service constructor.
        EXPECT_EQ(st.st_uid, geteuid());
    }
    service.username.WriteText("alice");
    const auto later = OpenUserSegments("alice", true);
    EXPECT_EQ(later->slot0.username.ReadText(), "alice");
    EXPECT_TRUE(later->slot0.password.HasData());
    // A set does not re-open sections it found missing, so only sets opened after the service see
    // them.
    EXPECT_FALSE(interactive->slot0.username.HasData()) << "the earlier client does not look again";
}

// The slot index becomes the "_1" suffix, and the account name is lower-cased. The message event
// has no account suffix and holds one 4-byte value; all three are under ".g.".
TEST_F(UserSegmentsTest, ServiceSectionsAreGlobal) {
    ServiceSlotSections slot1(1, SectionOpen::kOpenOrCreate);
    EXPECT_EQ(slot1.username.FullName(), "/" + prefix_ + ".g.ravelservicesharedmemoryusername_1");
    const auto password = OpenServiceAccountPassword("Bob");
    EXPECT_EQ(password->FullName(), "/" + prefix_ + ".g.ravelservicesharedmemoryddnspassword_bob");
    const auto event = OpenServiceMessageEvent();
    EXPECT_EQ(event->FullName(), "/" + prefix_ + ".g.ravelsharedmemoryservicemessageevent");
    EXPECT_EQ(event->Size(), 4u);
}

// The process-wide set starts empty and is cleared again by passing nullptr. The test ends with it
// cleared, so no section stays open for the fixture's entry check.
TEST_F(UserSegmentsTest, ProcessWideSetIsInstalledAndClosed) {
    EXPECT_EQ(TheUserSegments(), nullptr);
    SetUserSegments(OpenUserSegments("carol", false));
    ASSERT_NE(TheUserSegments(), nullptr);
    EXPECT_TRUE(TheUserSegments()->exeMessage.HasData());
    SetUserSegments(nullptr);
    EXPECT_EQ(TheUserSegments(), nullptr);
}

// The byte offsets below follow from the layout: a 100-byte zone, then 20 host entries of 222
// bytes each. Each host entry is a 200-byte name, a 20-byte address and one byte for each flag.
// That makes a group 100 + 20 × 222 = 4540 bytes.
TEST(SegmentRecords, EditedDomainsRoundTripAndEndAtTheFirstEmptyZone) {
    std::vector<EditedDomainGroup> records(kSaveDomainListCapacity);
    // Every byte is non-zero, so a record the write failed to clear would read as a further group.
    std::memset(records.data(), 0x5A, records.size() * sizeof(EditedDomainGroup));  // old content
    const std::vector<EditedDomain> domains = {
        {"example.com",
         {{"www.example.com", "10.0.0.1", true, false}, {"ftp.example.com", "10.0.0.2", false, true}}},
        {"example.org", {{"a.example.org", "10.0.0.3", true, true}}},
    };
    // The return value is the number of groups written.
    EXPECT_EQ(WriteEditedDomains(records, domains), 2u);
    const auto read = ReadEditedDomains(records);
    ASSERT_EQ(read.size(), 2u) << "records after the last group are cleared";
    EXPECT_EQ(read[0].zone, "example.com");
    ASSERT_EQ(read[0].hosts.size(), 2u);
    EXPECT_EQ(read[0].hosts[1].fullName, "ftp.example.com");
    EXPECT_EQ(read[0].hosts[1].address, "10.0.0.2");
    EXPECT_FALSE(read[0].hosts[1].bServed);
    EXPECT_TRUE(read[0].hosts[1].bLocalIP);
    EXPECT_EQ(read[1].hosts[0].fullName, "a.example.org");
    // The byte layout the UI writes.
    const char* bytes = reinterpret_cast<const char*>(records.data());
    // This is the second host of group 0: 100 bytes of zone plus one 222-byte host entry. Its
    // address is 200 bytes further on, and its flags are at +220 (bServed, 0) and +221 (bLocalIP,
    // 1).
    EXPECT_STREQ(bytes + 100 + 222, "ftp.example.com");
    EXPECT_STREQ(bytes + 100 + 222 + 200, "10.0.0.2");
    EXPECT_EQ(bytes[100 + 222 + 220], 0);
    EXPECT_EQ(bytes[100 + 222 + 221], 1);
    // Group 1 starts at 4540 = 100 + 20 × 222.
    EXPECT_STREQ(bytes + 4540, "example.org");

    // As another program may write them: flags other than 0 count as set, empty host slots are skipped, a
    // group after an empty zone is never read, and unterminated texts stay within their fields.
    std::vector<EditedDomainGroup> foreign(3);
    // Zeroed first, so group 1's zone is empty and reading stops there before "never.read" in
    // group 2.
    std::memset(foreign.data(), 0, foreign.size() * sizeof(EditedDomainGroup));
    std::memset(foreign[0].zone, 'z', sizeof foreign[0].zone);
    std::memset(foreign[0].hosts[5].fullName, 'h', sizeof foreign[0].hosts[5].fullName);
    std::memset(foreign[0].hosts[5].address, '9', sizeof foreign[0].hosts[5].address);
    foreign[0].hosts[5].bServed = 7;
    std::strcpy(foreign[2].zone, "never.read");
    const auto got = ReadEditedDomains(foreign);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].zone, std::string(100, 'z'));
    ASSERT_EQ(got[0].hosts.size(), 1u);
    // All 200 'h' bytes are kept and none of the '9's that follow them, so the read stops at the
    // field's end even without a terminator.
    EXPECT_EQ(got[0].hosts[0].fullName, std::string(200, 'h'));
    EXPECT_EQ(got[0].hosts[0].address, std::string(20, '9'));
    // 7 counts as set, because any non-zero flag byte does.
    EXPECT_TRUE(got[0].hosts[0].bServed);
    EXPECT_FALSE(got[0].hosts[0].bLocalIP);
}

// Of 25 hosts only 20 are written. An empty zone at index 1 ends the write, so "late.example" is
// skipped and the count is 1.
TEST(SegmentRecords, WritingEditedDomainsCutsTextsAndStopsAtAnEmptyZone) {
    std::vector<EditedDomainGroup> records(2);
    std::vector<EditedHost> hosts(25, EditedHost{"h.example.com", "10.0.0.1", true, true});
    // 198 + 2 = 200 bytes. The write cuts this name, so it keeps room for a terminator, and
    // cutting at 199 would split the two-byte character. Both bytes therefore go, leaving 198.
    hosts[0].fullName = std::string(198, 'a') + "\xC3\xA9";  // 200 bytes: the last character must go whole
    const std::vector<EditedDomain> domains = {{"example.com", hosts}, {"", {}}, {"late.example", {}}};
    EXPECT_EQ(WriteEditedDomains(records, domains), 1u);
    EXPECT_EQ(records[0].hosts[0].FullName(), std::string(198, 'a'));
    EXPECT_EQ(ReadEditedDomains(records)[0].hosts.size(), 20u) << "a group has twenty host entries";
    EXPECT_EQ(records[1].Zone(), "");
}

// DomainGroups is filled sparsely, at indexes 3 and 7. The write packs them into records 0 and 1
// in index order and zeroes every later record. The 'x' fill shows that clearing.
TEST(SegmentRecords, DomainGroupsArePackedFromRecordZeroAndTheRestCleared) {
    std::vector<DomainGroup> records(kDomainListCapacity);
    std::memset(records.data(), 'x', records.size() * sizeof(DomainGroup));
    DomainGroups groups;
    DomainGroup a{};
    std::strcpy(a.name, "a.example");
    std::strcpy(a.records[0].host, "www");
    a.records[0].bLocalIP = 1;
    DomainGroup b{};
    std::strcpy(b.name, "b.example");
    groups[3] = a;
    groups[7] = b;
    EXPECT_EQ(WriteDomainGroups(records, groups), 2u);
    const auto read = ReadDomainGroups(records);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].Name(), "a.example");
    EXPECT_EQ(read[0].records[0].Host(), "www");
    EXPECT_EQ(read[0].records[0].bLocalIP, 1);
    EXPECT_EQ(read[1].Name(), "b.example");
    const std::string zeros(sizeof(DomainGroup), '\0');
    for (size_t k = 2; k < records.size(); ++k) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&records[k]), sizeof(DomainGroup)), zeros) << k;
    }
    // Fewer records than groups: only what fits.
    std::vector<DomainGroup> one(1);
    // One record holds only the group at index 3, so the count is 1.
    EXPECT_EQ(WriteDomainGroups(one, groups), 1u);
    EXPECT_EQ(one[0].Name(), "a.example");
}

// The two tables hold 10 and 22 entries. A code of one direction has no name in the other: 13 is a
// UI code, so ExeMessageName(13) is empty. Lookup by name ignores case, and every kExeMessages
// entry maps its name back to its code.
TEST(UIMessageNames, EveryCodeHasItsNameInBothDirections) {
    EXPECT_EQ(std::size(kExeMessages), 10u);
    EXPECT_EQ(std::size(kUIMessages), 22u);
    EXPECT_EQ(ExeMessageName(2), "WM_RAVEL_EXIT");
    EXPECT_EQ(ExeMessageName(22), "WM_RAVEL_CHECKUSERSTATUS");
    EXPECT_EQ(ExeMessageName(13), "");
    EXPECT_EQ(ExeMessageName(0x2413), "WM_RAVEL_REPAIR");
    EXPECT_EQ(UIMessageName(13), "WM_RAVEL_LOG_ENTRY");
    EXPECT_EQ(UIMessageName(33), "WM_RAVEL_INSTALL_ADAPTER");
    EXPECT_EQ(UIMessageName(4), "");
    EXPECT_EQ(ExeMessageCode("wm_ravel_btn_save"), WM_RAVEL_BTN_SAVE);
    EXPECT_EQ(ExeMessageCode("WM_RAVEL_LOG_ENTRY"), std::nullopt) << "a code of the other direction";
    for (const auto& m : kExeMessages) {
        EXPECT_EQ(ExeMessageCode(m.name), m.code);
    }
}

// Reuses UserSegmentsTest so its leftover-entry check also runs after these tests.
class UIMessagesTest : public UserSegmentsTest {};

// The first send finds the slot empty and writes at once. The second finds the first code still
// there, waits at least 100 ms, then overwrites it. A section made with scope 9 and name "x" makes
// the send return false.
TEST_F(UIMessagesTest, UnreadMessageIsReplacedAfterOneHundredMilliseconds) {
    CShareMem slot(kShareSession, "ravelSharedMemoryUIMessageEvent_alice", 4);
    ASSERT_TRUE(SendUIMessage(slot, WM_RAVEL_STATUS_CHANGED));
    EXPECT_EQ(slot.ReadInt(), WM_RAVEL_STATUS_CHANGED);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendUIMessage(slot, WM_RAVEL_DOMAINLIST_CHANGED));  // nobody read the first
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
    EXPECT_EQ(slot.ReadInt(), WM_RAVEL_DOMAINLIST_CHANGED);

    CShareMem none(9, "x", 4);
    EXPECT_FALSE(SendUIMessage(none, WM_RAVEL_LOGIN_SUCCESS));
}

// The stop is requested before the call, so the wait over the unread LOGIN_SUCCESS ends early. The
// code is still written and the send reports true.
TEST_F(UIMessagesTest, StopCutsTheWaitShortAndTheCodeIsStillWritten) {
    CShareMem slot(kShareSession, "ravelSharedMemoryUIMessageEvent_alice", 4);
    slot.WriteInt(WM_RAVEL_LOGIN_SUCCESS);
    std::stop_source stop;
    stop.request_stop();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendUIMessage(slot, WM_RAVEL_LOG_ENTRY, stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the stop ends the wait";
    EXPECT_EQ(slot.ReadInt(), WM_RAVEL_LOG_ENTRY);
}

// The predicate names the values the wait treats as still unread. The step count bounds the wait,
// and -1 sets no bound. Two steps over an unchanged LOGIN_FAILED return false, while
// STATUS_CHANGED returns true even with zero steps.
TEST_F(UIMessagesTest, WaitWhileBusyEndsWhenTheUIReadsOrAfterItsSteps) {
    CShareMem slot(kShareSession, "ravelSharedMemoryUIMessageEvent_alice", 4);
    const auto loginPending = [](int32_t v) {
        return v == WM_RAVEL_LOGIN_SUCCESS || v == WM_RAVEL_LOGIN_FAILED;
    };
    slot.WriteInt(WM_RAVEL_LOGIN_FAILED);
    EXPECT_FALSE(WaitUIMessage(slot, loginPending, 2)) << "still unread after two steps";
    slot.WriteInt(WM_RAVEL_STATUS_CHANGED);
    EXPECT_TRUE(WaitUIMessage(slot, loginPending, 0)) << "not a value it waits for";

    slot.WriteInt(WM_RAVEL_LOGIN_SUCCESS);
    // A second mapping of the same section stands for the UI. The 0 written through it after 250
    // ms is what ends the unbounded wait.
    CShareMem ui(kShareSession, "ravelSharedMemoryUIMessageEvent_alice", 4);
    std::jthread reader([&ui] {
        std::this_thread::sleep_for(milliseconds(250));
        ui.WriteInt(0);  // the UI has read it
    });
    EXPECT_TRUE(WaitUIMessage(slot, loginPending, -1));
    reader.join();

    slot.WriteInt(WM_RAVEL_LOGIN_SUCCESS);
    std::stop_source stop;
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(milliseconds(150));
        stop.request_stop();
    });
    // The slot keeps LOGIN_SUCCESS and there is no step bound, so only the stop after 150 ms can
    // end this wait, and it ends it with false.
    EXPECT_FALSE(WaitUIMessage(slot, loginPending, -1, stop.get_token())) << "ended by the stop";
}

// The receiving loop on its own thread, with handlers that count their calls.
class ReceiveLoopTest : public UserSegmentsTest {
  protected:
    // The loop thread uses the set and, through the handlers, ui_. It is stopped and joined before
    // either is closed, and both are closed before the base check for leftover entries.
    void TearDown() override {
        stop_.request_stop();
        if (loop_.joinable()) {
            loop_.join();
        }
        ui_.reset();
        set_.reset();
        UserSegmentsTest::TearDown();
    }
    // Each handler counts its code in calls_. The RELOGIN and VERIFYFAILED handlers also write a
    // newer code through ui_ while they run, and VERIFYFAILED requests the loop's stop.
    void Start(UserSegments* segments) {
        UIMessageHandlers handlers;
        for (const auto& m : kExeMessages) {
            if (m.code != WM_RAVEL_CHECKUSERSTATUS) {  // one known code without a handler
                const int32_t code = m.code;
                handlers[code] = [this, code] {
                    ++calls_[code];
                    if (code == WM_RAVEL_RELOGIN) {
                        ui_->WriteInt(WM_RAVEL_BTN_REFRESH);  // the UI sends a newer code meanwhile
                    }
                    if (code == WM_RAVEL_VERIFYFAILED) {
                        // The client is told to stop while a handler runs, and the UI sends a newer code.
                        ui_->WriteInt(WM_RAVEL_BTN_SAVE);
                        stop_.request_stop();
                    }
                };
            }
        }
        // These replace the counting handlers, so EXIT and WAIT_UI are never counted. The loop
        // must outlive both a std::exception and a thrown int.
        handlers[WM_RAVEL_EXIT] = [] { throw std::runtime_error("handler failure"); };
        handlers[WM_RAVEL_WAIT_UI] = [] { throw 42; };  // not a std::exception
        // The loop is driven by stop_'s token rather than the jthread's own, so a handler can end
        // it too. mutable lets the captured handlers be moved into the call.
        loop_ = std::jthread([this, segments, handlers = std::move(handlers)]() mutable {
            HandleUIMessageThread(stop_.get_token(), segments, std::move(handlers));
        });
    }
    // Waits (bounded) until the slot reads 0.
    static bool Consumed(const CShareMem& slot) {
        // Polls every 5 ms for at most 10 s, so a loop that never clears the slot fails the test
        // instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (slot.ReadInt() != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }

    std::unique_ptr<UserSegments> set_;
    std::unique_ptr<CShareMem> ui_;  // the UI's view of "ExeMessageEvent"
    // Atomic because the loop thread increments while the test thread reads.
    std::atomic<int> calls_[64] = {};
    std::stop_source stop_;  // the loop's stop, also requested by a handler
    std::jthread loop_;
};

// The UI's slot is opened as "_DAVE" and is the same section as the set's "dave" one, since
// account names are lower-cased. Four calls are counted in all: BTN_SAVE, RELOGIN, BTN_REFRESH and
// VERIFYFAILED. The throwing and handler-less codes add none, and the BTN_SAVE written during the
// stop is never handled.
TEST_F(ReceiveLoopTest, EachCodeIsHandledOnceAndTheSlotSetBackToZero) {
    set_ = OpenUserSegments("dave", false);
    ui_ = std::make_unique<CShareMem>(kShareSession, "ravelSharedMemoryExeMessageEvent_DAVE", 4);
    CShareMem& ui = *ui_;
    Start(set_.get());

    ui.WriteInt(WM_RAVEL_BTN_SAVE);
    ASSERT_TRUE(Consumed(ui));
    // The handler runs before the slot is cleared, so once it reads 0 the count is final.
    EXPECT_EQ(calls_[WM_RAVEL_BTN_SAVE].load(), 1);

    // Unknown, negative, known without a handler, handlers that throw a std::exception or anything else.
    for (const int32_t code :
         {99, -3, int32_t{WM_RAVEL_CHECKUSERSTATUS}, int32_t{WM_RAVEL_EXIT}, int32_t{WM_RAVEL_WAIT_UI}}) {
        ui.WriteInt(code);
        ASSERT_TRUE(Consumed(ui)) << code;
    }
    ui.WriteInt(WM_RAVEL_RELOGIN);  // its handler stands for the UI writing a newer code meanwhile
    // The RELOGIN handler wrote BTN_REFRESH before the loop cleared the slot. The slot reads 0
    // only after that newer code has been handled as well.
    ASSERT_TRUE(Consumed(ui)) << "the loop goes on after the handlers that threw";
    EXPECT_EQ(calls_[WM_RAVEL_RELOGIN].load(), 1);
    EXPECT_EQ(calls_[WM_RAVEL_BTN_REFRESH].load(), 1) << "the newer code was kept and handled next";

    // Stopped while a handler runs: the loop ends before its next pass, and the code the UI wrote meanwhile
    // stays for whoever reads the slot next.
    ui.WriteInt(WM_RAVEL_VERIFYFAILED);
    // The test requests no stop here; the VERIFYFAILED handler did.
    loop_.join();  // ends by itself
    EXPECT_EQ(calls_[WM_RAVEL_VERIFYFAILED].load(), 1);
    EXPECT_EQ(ui.ReadInt(), WM_RAVEL_BTN_SAVE) << "a stopped loop takes nothing";
    int total = 0;
    for (const auto& c : calls_) {
        total += c.load();
    }
    EXPECT_EQ(total, 4) << "the newer code was not handled";
}

// With the loop's section object as the slot's only holder the loop waits for an opener instead of polling;
// a writer that opens the slot then is still served at once, and a stop ends the wait at once.
TEST_F(ReceiveLoopTest, AWriterThatOpensTheSlotEndsTheQuietWaitAtOnce) {
    // The UI's view is not opened yet, so the loop's mapping is the only holder of the slot.
    set_ = OpenUserSegments("erin", false);
    Start(set_.get());
    std::this_thread::sleep_for(milliseconds(2500));  // past the start's polling: the loop waits quietly
    const auto opened = std::chrono::steady_clock::now();
    ui_ = std::make_unique<CShareMem>(kShareSession, "ravelSharedMemoryExeMessageEvent_ERIN", 4);
    ui_->WriteInt(WM_RAVEL_BTN_SAVE);
    ASSERT_TRUE(Consumed(*ui_));
    // The write must be served well before 10 s, which shows the opener ended the quiet wait.
    EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::seconds(3)) << "not the 10 s re-check";
    EXPECT_EQ(calls_[WM_RAVEL_BTN_SAVE].load(), 1);

    // Closing the UI's view leaves the loop as the sole holder again. The stop below must then end
    // the quiet wait within 3 s.
    ui_.reset();  // the writer goes: the loop is alone again and waits quietly
    std::this_thread::sleep_for(milliseconds(2500));
    const auto stopping = std::chrono::steady_clock::now();
    stop_.request_stop();
    loop_.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3))
        << "the stop ends the wait";
}

TEST_F(ReceiveLoopTest, LoopWithoutSectionsIdlesUntilStopped) {
    // No sections are given, so the loop has no slot to read. The handlers are never called here,
    // so ui_ being empty does not matter.
    Start(nullptr);
    std::this_thread::sleep_for(milliseconds(150));
    const auto start = std::chrono::steady_clock::now();
    stop_.request_stop();
    loop_.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the stop ends the wait";
}

}  // namespace
}  // namespace ravel
