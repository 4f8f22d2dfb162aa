// The account object used from several threads at once, through its locked interface only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/account/user.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// Two domain lists whose groups can be told apart: a torn read would mix their fields.
const char* const kListA = "a.com,1,2030-01-01|www,1.1.1.1,A,1|ftp,1.1.1.1,A,1";
const char* const kListB = "b.com,2,2031-01-01|www,2.2.2.2,A,1#c.com,3,9999-12-31|@,3.3.3.3,A,1";

class UserThreadsTest : public test::IsolatedTest {
  protected:
    void TearDown() override {
        CUtility::SetAccountUserName("");
        IsolatedTest::TearDown();
    }
};

TEST_F(UserThreadsTest, ReadersAndWritersSeeWholeStates) {
    CUser user(state_ + "/tarsel.log");
    user.SetLoggedInUser("dave", "pw");
    user.ParseDomainList(kListA);
    constexpr int kRounds = 300;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;

    // The login side: replaces the groups and the login values.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            user.ParseDomainList(i % 2 == 0 ? kListB : kListA);
            user.ParseLoginKeys(i % 2 == 0 ? "key=101ns-a&sid=one" : "key=000ns-b&sid=two");
        }
    });
    // The refresh side: marks the records that follow this machine and writes their new address.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto account = user.Lock();
            account->SetStatusText(kStatusAddress, i % 2 == 0 ? "10.0.0.1" : "10.0.0.2");
            for (auto& group : account->groups) {
                if (!group) {
                    continue;
                }
                for (DomainRecord& record : group->records) {
                    if (!record.IsFree() && record.bLocalIP != 0) {
                        CopyToField(record.address, sizeof record.address,
                                    account->StatusText(kStatusAddress));
                        record.dirty = 1;
                    }
                }
            }
        }
    });
    // The confirmation side: looks for dirty records, checks expiry, clears the flags.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::string name;
            int nat = 0;
            if (user.GetOneDirtyDomain(name, nat) && name != "www.a.com" && name != "www.b.com" &&
                name != "ftp.a.com" && name != "@.c.com") {
                ++torn;
            }
            (void)user._HaveExpiredDomain();
            if (i % 10 == 0) {
                user.ClearDirtyFlags();
            }
        }
    });
    // The window side: copies whole states and checks that each is one of the two lists.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            const DomainGroups groups = user.GetDomainGroups();
            if (groups[0] && groups[0]->Name() == "a.com" &&
                (groups[0]->Expiry() != "2030-01-01" || groups[1] || groups[0]->records[1].Host() != "ftp")) {
                ++torn;
            }
            if (groups[0] && groups[0]->Name() == "b.com" && (!groups[1] || groups[1]->Name() != "c.com")) {
                ++torn;
            }
            const LoginKeys keys = user.GetLoginKeys();
            if ((keys.Sid() == "one") != (keys.Key() == "101ns-a")) {
                ++torn;
            }
            const std::string address = user.GetStatusText(kStatusAddress);
            if (!address.empty() && address != "10.0.0.1" && address != "10.0.0.2") {
                ++torn;
            }
            (void)user.FindDomain("a.com", "www");
            (void)user.IsFreeAccount();
        }
    });
    // The submission side: builds the text from a copy taken under the lock.
    threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
            std::string out;
            user.UnParse(out);
            if (!out.empty() && out.find("|www,") == std::string::npos &&
                out.find("|@,") == std::string::npos && out.find("|ftp,") == std::string::npos) {
                ++torn;
            }
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(user.IsLoggedIn());
}

// A worker that stops itself cannot join itself; it is joined by the next stop from another thread, so it
// never outlives the account object.
TEST_F(UserThreadsTest, WorkerThatStopsItselfIsJoinedByTheNextStop) {
    std::atomic<bool> finished{false};
    std::atomic<bool> selfStopped{false};
    std::atomic<bool> recorded{false};
    {
        CUser user(state_ + "/tarsel.log");
        user.SetWorkerThread(std::jthread([&](const std::stop_token&) {
            while (!recorded) {  // the owner has recorded this thread
                std::this_thread::yield();
            }
            user.StopWorkerThread();  // from the worker itself
            selfStopped = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // still running when the owner stops
            finished = true;
        }));
        recorded = true;
        while (!selfStopped) {
            std::this_thread::yield();
        }
        EXPECT_FALSE(user.HasWorkerThread());
        user.StopWorkerThread();
        EXPECT_TRUE(finished.load());  // joined, not detached
    }
}

// The one process-wide account: what one thread stores through Instance() another thread reads there.
TEST_F(UserThreadsTest, InstanceIsOneObjectAcrossThreads) {
    CUser* seen = nullptr;
    std::thread([&seen] {
        CUser::Instance().Lock()->SetStatusText(6, "from another thread");
        seen = &CUser::Instance();
    }).join();
    EXPECT_EQ(seen, &CUser::Instance());
    EXPECT_EQ(CUser::Instance().Lock()->StatusText(6), "from another thread");
    CUser::Instance().Lock()->SetStatusText(6, "");
}

}  // namespace
}  // namespace ravel
