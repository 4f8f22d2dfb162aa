// ravelctl status, send, watch, log, edit and password: the desktop side of a client's sections, one item
// per output line, against a client whose sections this test holds (or a receiving loop in another process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/segment_records.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/linux/files.h"
#include "tests/ipc/child_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// Runs the staged ravelctl against sections that this process opens the way a running client
// would. prefix_ comes from RAVEL_SHM_PREFIX, so TearDown can check that no /dev/shm entry under
// it outlives the test.
class RavelctlSections : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // Every section name of this test contains the prefix followed by a dot, which is what
        // ShmEntries matches.
        prefix_ = std::getenv("RAVEL_SHM_PREFIX");
    }
    void TearDown() override {
        // The client's sections are closed first. The empty-/dev/shm check below only holds once
        // their last holder is gone, and it also proves that ravelctl itself left nothing behind.
        client_.reset();
        EXPECT_EQ(test::ShmEntries(prefix_), std::vector<std::string>{});
        IsolatedTest::TearDown();
    }
    // The arguments follow the program path; out receives ravelctl's output and stdinText is fed
    // to its standard input. The tests compare the result with exit codes 0, 1 and 2.
    int Ctl(const std::vector<std::string>& args, std::string* out, const std::string& stdinText = {}) {
        std::vector<std::string> argv{test::StageDir() + "/ravelctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunCommand(argv, out, {}, stdinText);
    }
    // The account's sections as a running client holds them.
    UserSegments& Client(bool silent = false) {
        // The account is given as "Alice" while the commands name "alice" or "ALICE"; the tests
        // rely on section names being lower-cased so that both meet. silent picks the scope: a
        // silent client's sections are found only with --global.
        client_ = OpenUserSegments("Alice", silent);
        return *client_;
    }

    std::string prefix_;
    std::unique_ptr<UserSegments> client_;
};

// Checks that status prints one tab-separated item per line. Control characters are escaped as
// \xHH, so the tab in status 6 becomes \x09 and the newline in the message becomes \x0A. The sid
// shows only its first four characters plus ***, and a host's full name joins the host and the
// group name.
TEST_F(RavelctlSections, StatusPrintsOneItemPerLine) {
    UserSegments& client = Client();
    StatusTexts status{};
    std::strcpy(status.text[0], "alice");
    std::strcpy(status.text[1], "203.0.113.9");
    std::strcpy(status.text[6], "tab\there");
    client.serviceStatus.Write(0, status);
    client.userIsVipOrNot.WriteText("VIP");
    LoginKeys keys{};
    std::strcpy(keys.key, "010ns1");
    std::strcpy(keys.randText, "r4nd");
    // A pipe-separated list of name servers is printed unchanged.
    std::strcpy(keys.NS, "ns1.example|ns2.example");
    std::strcpy(keys.sid, "abcdef123456");
    client.userCheckID.Write(0, keys);
    client.messageBox.WriteText("line\nbreak");
    DomainGroups groups;
    DomainGroup g{};
    std::strcpy(g.name, "example.com");
    std::strcpy(g.startDate, "2026-01-01");
    std::strcpy(g.expiry, "2027-01-01");
    std::strcpy(g.records[2].host, "www");
    std::strcpy(g.records[2].address, "203.0.113.9");
    g.records[2].bServed = 1;
    g.records[2].bLocalIP = 1;
    // Only slot 4 is filled, yet it prints as group 0, and record 2 prints as host 0: the printed
    // indexes count filled entries, not slots.
    groups[4] = g;
    WriteDomainGroups({client.domainList.Records(), client.domainList.Capacity()}, groups);

    std::string out;
    // An upper-case account still finds alice's sections.
    ASSERT_EQ(Ctl({"status", "ALICE"}, &out), 0) << out;
    EXPECT_EQ(out,
              "status\t0\talice\n"
              "status\t1\t203.0.113.9\n"
              "status\t2\t\n"
              "status\t3\t\n"
              "status\t4\t\n"
              "status\t5\t\n"
              "status\t6\ttab\\x09here\n"
              "kind\tVIP\n"
              "key\t010ns1\n"
              "randText\tr4nd\n"
              "NS\tns1.example|ns2.example\n"
              "sid\tabcd***\n"
              "message\tline\\x0Abreak\n"
              "group\t0\texample.com\t2026-01-01\t2027-01-01\n"
              "host\t0\twww.example.com\t203.0.113.9\t1\t1\n");
}

TEST_F(RavelctlSections, StatusFollowsTheClientsScopeAndNeedsAClient) {
    std::string out;
    // With nobody holding the sections, the command exits 1 with a single line.
    EXPECT_EQ(Ctl({"status", "alice"}, &out), 1);
    EXPECT_EQ(out, "ravelctl: no client has the sections of alice open\n");
    Client(true).userIsVipOrNot.WriteText("silent client");
    // Without --global ravelctl looks in the session scope, where the silent client's sections are
    // not.
    EXPECT_EQ(Ctl({"status", "alice"}, &out), 1) << "an interactive client's sections are not the service's";
    ASSERT_EQ(Ctl({"status", "alice", "--global"}, &out), 0) << out;
    EXPECT_NE(out.find("kind\tsilent client\n"), std::string::npos) << out;
}

TEST_F(RavelctlSections, WithoutAClientNothingIsOpenedOrCreated) {
    // ravelctl opens existing sections only: without a client every command says so at once (a watch does
    // not wait on sections of its own making), and no section is left for a client to find as someone
    // else's.
    const struct {
        std::vector<std::string> args;
        std::string input;
    } commands[] = {
        {{"status", "alice"}, ""},
        {{"send", "alice", "3"}, ""},
        {{"watch", "alice", "--timeout", "120"}, ""},
        {{"log", "alice", "--global"}, ""},
        {{"edit", "alice", "--zone", "example.com", "--host", "www", "--address", "10.0.0.7", "--served", "1",
          "--local", "0"},
         ""},
        {{"password", "alice", "--stdin"}, "0ld\nn3w\n"},
    };
    // The empty /dev/shm check in TearDown is what proves that none of these commands created a
    // section.
    for (const auto& c : commands) {
        std::string out;
        EXPECT_EQ(Ctl(c.args, &out, c.input), 1) << c.args[0];
        EXPECT_EQ(out, "ravelctl: no client has the sections of alice open\n") << c.args[0];
    }
}

// Checks that send accepts a code name in any case, a decimal number (negative ones too) or 0x
// hex. It writes only when the slot reads 0; otherwise it waits up to --timeout seconds, exits 1
// and leaves the slot as it was.
TEST_F(RavelctlSections, SendWritesTheCodeByNameOrNumberWhenTheSlotIsFree) {
    UserSegments& client = Client();
    std::string out;
    ASSERT_EQ(Ctl({"send", "alice", "wm_ravel_btn_save"}, &out), 0) << out;
    EXPECT_EQ(client.exeMessage.ReadInt(), WM_RAVEL_BTN_SAVE);
    // The client has not taken it: a second send waits, then gives up.
    EXPECT_EQ(Ctl({"send", "alice", "3", "--timeout", "0.3"}, &out), 1);
    EXPECT_EQ(out, "ravelctl: the client did not take the previous message in time\n");
    EXPECT_EQ(client.exeMessage.ReadInt(), WM_RAVEL_BTN_SAVE) << "the unread code was not overwritten";
    // Writing 0 marks the code as taken, as the client does, so the next send finds the slot free.
    client.exeMessage.WriteInt(0);
    ASSERT_EQ(Ctl({"send", "alice", "-7"}, &out), 0) << out;
    EXPECT_EQ(client.exeMessage.ReadInt(), -7);
    client.exeMessage.WriteInt(0);
    ASSERT_EQ(Ctl({"send", "alice", "0x2413"}, &out), 0) << out;  // a window message number, in hex
    EXPECT_EQ(client.exeMessage.ReadInt(), 0x2413);
}

// Each malformed call must exit 2 with exactly one line starting "ravelctl: ". The cases cover a
// missing or slash-containing account, code 0 (the free-slot value), a name not accepted for
// sending, numbers that are out of range or end in garbage, 0x80000000 (beyond int32), bad counts
// or timeouts, an incomplete edit, an address octet of 256, served 2, a 100-character zone, an
// empty host, and password without --stdin or with an unknown option.
TEST_F(RavelctlSections, BadInputExitsWithTwoAndOneLine) {
    Client();
    const std::vector<std::vector<std::string>> bad = {
        {"status"},
        {"status", "a/b"},
        {"status", "alice", "extra"},
        {"send", "alice"},
        {"send", "alice", "0"},
        {"send", "alice", "WM_RAVEL_LOG_ENTRY"},
        {"send", "alice", "12x"},
        {"send", "alice", "99999999999"},
        {"send", "alice", "0x"},
        {"send", "alice", "0x24g"},
        {"send", "alice", "0x80000000"},
        {"send", "alice", "0x-1"},
        {"send", "alice", "3", "--timeout", "-1"},
        {"watch", "alice", "--count", "0"},
        {"watch", "alice", "--timeout", "soon"},
        {"log"},
        {"edit", "alice", "--zone", "example.com", "--host", "www", "--address", "10.0.0.1", "--served", "1"},
        {"edit", "alice", "--zone", "example.com", "--host", "www", "--address", "10.0.0.256", "--served",
         "1", "--local", "0"},
        {"edit", "alice", "--zone", "example.com", "--host", "www", "--address", "10.0.0.1", "--served", "2",
         "--local", "0"},
        {"edit", "alice", "--zone", std::string(100, 'z'), "--host", "www", "--address", "10.0.0.1",
         "--served", "1", "--local", "0"},
        {"edit", "alice", "--zone", "example.com", "--host", "", "--address", "10.0.0.1", "--served", "1",
         "--local", "0"},
        {"password", "alice"},
        {"password", "alice", "--stdin", "--bogus"},
    };
    for (const auto& args : bad) {
        std::string out;
        EXPECT_EQ(Ctl(args, &out), 2) << args[0] << " " << (args.size() > 2 ? args[2] : "");
        EXPECT_TRUE(out.starts_with("ravelctl: ") && out.find('\n') == out.size() - 1) << out;
    }
    // None of the rejected calls sent a code or saved an edit on the live client's sections.
    EXPECT_EQ(client_->exeMessage.ReadInt(), 0);
    EXPECT_EQ(client_->saveDomainList.Records()[0].Zone(), "");
}

// Checks that watch prints each nonzero code of the UI slot as number, tab and name, and clears
// the slot so the client can send its next code. It stops after --count codes or at --timeout.
TEST_F(RavelctlSections, WatchPrintsEachCodeOfTheClientAndTakesIt) {
    UserSegments& client = Client();
    client.uiMessage.WriteInt(WM_RAVEL_LOGIN_SUCCESS);
    // A second code once the first has been taken, as the client's sender does.
    std::jthread sender([&client](const std::stop_token& stop) {
        if (WaitUIMessage(
                client.uiMessage, [](int32_t v) { return v != 0; }, 200, stop)) {
            SendUIMessage(client.uiMessage, 77, stop);
        }
    });
    std::string out;
    ASSERT_EQ(Ctl({"watch", "alice", "--count", "2", "--timeout", "20"}, &out), 0) << out;
    // 10 is WM_RAVEL_LOGIN_SUCCESS; 77 has no name, so it prints as unknown.
    EXPECT_EQ(out, "10\tWM_RAVEL_LOGIN_SUCCESS\n77\tunknown\n");
    // watch also clears the slot after taking the last code.
    EXPECT_EQ(client.uiMessage.ReadInt(), 0);

    // With a count, reaching the time-out is a failure: exit 1 and a line giving the number of
    // codes seen.
    EXPECT_EQ(Ctl({"watch", "alice", "--count", "1", "--timeout", "0.2"}, &out), 1);
    EXPECT_EQ(out, "ravelctl: time-out after 0 message(s)\n");
    EXPECT_EQ(Ctl({"watch", "alice", "--timeout", "0.2"}, &out), 0) << "without a count the time-out ends it";
    EXPECT_EQ(out, "");
}

// Checks that log prints the entry's type, time and message on separate lines in that order,
// escaping the tab inside the message.
TEST_F(RavelctlSections, LogPrintsTheEntry) {
    UserSegments& client = Client();
    LogListEntry entry{};
    entry.type = 1;
    std::strcpy(entry.message, "www.example.com\t203.0.113.9");
    std::strcpy(entry.time, "2026-12-12 20:30:00");
    client.logList.Write(0, entry);
    std::string out;
    ASSERT_EQ(Ctl({"log", "alice"}, &out), 0) << out;
    EXPECT_EQ(out, "type\t1\ntime\t2026-12-12 20:30:00\nmessage\twww.example.com\\x09203.0.113.9\n");
}

// Checks that edit writes one group with one host into the SaveDomainList section. The full name
// is the host, a dot and the zone, and the flags come from --served and --local.
TEST_F(RavelctlSections, EditWritesTheEditedHostForTheClientToRead) {
    UserSegments& client = Client();
    std::string out;
    ASSERT_EQ(Ctl({"edit", "alice", "--zone", "example.com", "--host", "www", "--address", "10.0.0.7",
                   "--served", "1", "--local", "0"},
                  &out),
              0)
        << out;
    const auto edited =
        ReadEditedDomains({client.saveDomainList.Records(), client.saveDomainList.Capacity()});
    ASSERT_EQ(edited.size(), 1u);
    EXPECT_EQ(edited[0].zone, "example.com");
    ASSERT_EQ(edited[0].hosts.size(), 1u);
    EXPECT_EQ(edited[0].hosts[0].fullName, "www.example.com");
    EXPECT_EQ(edited[0].hosts[0].address, "10.0.0.7");
    EXPECT_TRUE(edited[0].hosts[0].bServed);
    EXPECT_FALSE(edited[0].hosts[0].bLocalIP);

    // With the client's sections closed, ravelctl finds no holder and must exit 1.
    client_.reset();
    EXPECT_EQ(Ctl({"edit", "alice", "--zone", "example.com", "--host", "www", "--address", "10.0.0.7",
                   "--served", "1", "--local", "0"},
                  &out),
              1)
        << "nothing is written for a client that is not there";
}

// Checks that password reads the old and the new password from two lines of standard input,
// accepting CRLF endings. It writes them to their blocks and prints nothing. Malformed input exits
// 2, never echoes a password and leaves the stored new password as it was.
TEST_F(RavelctlSections, PasswordTakesTwoLinesFromStandardInputAndNeverShowsThem) {
    UserSegments& client = Client();
    std::string out;
    ASSERT_EQ(Ctl({"password", "alice", "--stdin"}, &out, "0ld-s3cret\r\nn3w-s3cret\n"), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(client.oldPassword.ReadText(), "0ld-s3cret");
    EXPECT_EQ(client.newPassword.ReadText(), "n3w-s3cret");

    // In the last case, 60 characters plus a terminator need 61 bytes, more than a 60-byte text
    // block holds.
    const struct {
        std::string input;
        const char* why;
    } bad[] = {
        {"only-one\n", "one line"},
        {"a\nb\nc\n", "three lines"},
        {"\nnew\n", "empty old password"},
        {"old\n" + std::string(60, 'x') + "\n", "too long for its block"},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(Ctl({"password", "alice", "--stdin"}, &out, c.input), 2) << c.why;
        // The passwords stored earlier must not appear in the output of a failed call.
        EXPECT_EQ(out.find("s3cret"), std::string::npos);
        EXPECT_EQ(client.newPassword.ReadText(), "n3w-s3cret") << c.why;
    }
}

// Runs the receiving loop inside an ipc_probe process. A sent known code runs its handler exactly
// once; an unknown code (99) is taken and only logged under "default". Closing the probe's input
// ends the loop, which then prints its exit line.
TEST_F(RavelctlSections, SentCodeIsHandledOnceByTheClientsLoopAndAnUnknownOneOnlyLogged) {
    // The receiving loop runs in another process, from a program folder with the log library.
    const std::string dir = test::MakeTempDir("prog");
    // The log the test reads later is state_/ipc_probe.log, named after this program.
    test::CopyStage(dir);
    std::filesystem::copy_file(IPC_PROBE_PATH, dir + "/ipc_probe");
    test::ChildProcess client({dir + "/ipc_probe", "receive", "Alice"});
    ASSERT_EQ(client.ReadLine(), "ready");
    // The probe opened its sections as "Alice". Finding the lower-case exe-message slot already
    // there proves that ravelctl will write to the probe's slot, not to a new one.
    CShareMem slot(kShareSession, "ravelSharedMemoryExeMessageEvent_alice", 4);
    ASSERT_TRUE(slot.FoundExisting());

    std::string out;
    ASSERT_EQ(Ctl({"send", "alice", "WM_RAVEL_BTN_REFRESH"}, &out), 0) << out;
    EXPECT_EQ(client.ReadLine(), "handled WM_RAVEL_BTN_REFRESH");
    // ravelctl writes 99 only after the loop has cleared the slot of the first code.
    ASSERT_EQ(Ctl({"send", "alice", "99"}, &out), 0) << out;  // waits until the first was taken
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms, for at most 10 s, until the loop has taken 99 as well and the slot is
    // back to 0.
    while (slot.ReadInt() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(slot.ReadInt(), 0);
    client.CloseInput();
    EXPECT_EQ(client.ReadLine(), "exit") << "no handler ran again, none for the unknown code";
    EXPECT_EQ(client.Wait(), 0);

    const std::string log = os::ReadWholeFile(state_ + "/ipc_probe.log").value_or("");
    const auto count = [&log](const std::string& text) {
        size_t n = 0;
        // The next search starts one past the last match, so overlapping occurrences count too.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("Receive Message WM_RAVEL_BTN_REFRESH"), 1u) << log;
    EXPECT_EQ(count("Receive Message default"), 1u) << log;
    EXPECT_EQ(count("HandleUIMessageThread exit"), 1u) << log;
}

}  // namespace
}  // namespace ravel
