// The client engine binding without a service: the account's threads start, are replaced and stop joined,
// Shutdown may come more than once, and the proxy and desktop side calls answer safely when the program
// installed neither.
#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "client/client_engine.h"
#include "engine/account/user.h"
#include "engine/nat/proxy_supervisor.h"
#include "ipc/user_segments.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

class ClientEngineTest : public test::IsolatedTest {};

TEST_F(ClientEngineTest, TheAccountsThreadsAreReplacedAndStoppedJoined) {
    CUser user;
    const auto engine = MakeDefaultClientEngine(user, {.silent = true, .onUiMessage = {}});
    ASSERT_NE(engine, nullptr);
    engine->StopWorker();  // nothing started yet
    engine->Shutdown();
    EXPECT_FALSE(user.HasWorkerThread());

    engine->StartWorker(true);
    EXPECT_TRUE(user.HasWorkerThread());
    engine->StartWorker(true);  // a new login: the old monitor goes first
    EXPECT_TRUE(user.HasWorkerThread());
    engine->StopWorker();
    EXPECT_FALSE(user.HasWorkerThread());

    engine->StartWorker(true);
    engine->StartShowHtml();
    engine->StartShowHtml();
    engine->Shutdown();
    EXPECT_FALSE(user.HasWorkerThread());
    engine->Shutdown();
}

TEST_F(ClientEngineTest, WithoutProxySupervisorOrSectionsTheCallsAnswerSafely) {
    ASSERT_EQ(TheYunProxySupervisor(), nullptr);
    ASSERT_EQ(TheUserSegments(), nullptr);
    CUser user;
    const auto engine = MakeDefaultClientEngine(user);
    EXPECT_EQ(engine->CheckYunParseUserStatus({}), kYunUserNoReply);
    EXPECT_FALSE(engine->ProxyRunning());
    engine->EndProxy();
    engine->SetCloudInfoChanged();
    EXPECT_FALSE(engine->DesktopSideHolds());
    engine->Shutdown();
}

}  // namespace
}  // namespace ravel
