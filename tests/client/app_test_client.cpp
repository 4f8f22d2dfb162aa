// The client program with a do-nothing engine, for the start-up tests (the real engine would log in):
// prints the controller's options on standard output; $RAVEL_TEST_APP_SELF_TERM_MS sends itself SIGTERM
// that long after the engine is made.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client/app.h"

namespace {

class IdleEngine final : public ravel::IClientEngine {
  public:
    bool Login(std::string_view /*u*/, std::string_view /*p*/, std::string& /*m*/,
               const std::stop_token& /*s*/, ravel::CUser::LoginOutcome& outcome) override {
        outcome = ravel::CUser::LoginOutcome::Network;
        return false;
    }
    int CheckGroupType(std::string_view /*u*/, std::string_view /*p*/, std::string& /*m*/,
                       const std::stop_token& /*stop*/) override {
        return 1;
    }
    int NatMode() override { return -1; }
    void SetVerificationResult(int32_t /*result*/) override {}
    bool DesktopSideHolds() override { return false; }
    bool GetMyOutIP(std::string& /*address*/, const std::stop_token& /*stop*/) override { return false; }
    int IsNetworkNAT(const std::stop_token& /*stop*/) override { return 0; }
    bool SaveDomainChange(std::string& /*m*/, bool /*submit*/, bool /*check*/,
                          const std::stop_token& /*stop*/, ravel::SaveOutcome& /*outcome*/) override {
        return false;
    }
    void SettleSubmission(ravel::SaveOutcome /*outcome*/) override {}
    bool RefreshDomainList(std::string& /*m*/, const std::stop_token& /*stop*/) override { return false; }
    int CheckDomainsInDns(const std::stop_token& /*stop*/) override { return -1; }
    void StopConfirmation() override {}
    int CheckYunParseUserStatus(const std::stop_token& /*stop*/) override { return 1; }
    void SetCloudInfoChanged() override {}
    bool ProxyRunning() override { return false; }
    void EndProxy() override {}
    bool VpnUsable() override { return false; }
    bool IsVirtualAdapterInstalled() override { return false; }
    void SetHaveAdapter(bool /*have*/) override {}
    void LogOutVPN(int32_t /*value*/, const std::stop_token& /*stop*/) override {}
    void StartWorker(bool /*silent*/) override {}
    void StopWorker() override {}
    bool ShouldShowHtml() override { return false; }
    void StartShowHtml() override {}
    void Shutdown() override { std::printf("engine-shutdown\n"); }
};

}  // namespace

int main(int argc, char** argv) {
    ravel::AppHooks hooks;
    hooks.makeEngine = [](ravel::CUser& /*user*/, ravel::ClientEngineOptions options) {
        std::printf("engine silent=%d\n", options.silent ? 1 : 0);
        if (const char* ms = std::getenv("RAVEL_TEST_APP_SELF_TERM_MS")) {
            std::thread([delay = std::atoi(ms)] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                kill(getpid(), SIGTERM);
            }).detach();
        }
        return std::unique_ptr<ravel::IClientEngine>(new IdleEngine());
    };
    hooks.inspectOptions = [](const ravel::ControllerOptions& o) {
        std::printf("options silent=%d argc=%d account=[%s] user=[%s] password=[%s]\n", o.silent ? 1 : 0,
                    o.argumentCount, o.accountArgument.c_str(), o.commandLineUser.c_str(),
                    o.commandLinePassword.c_str());
        std::fflush(stdout);
    };
    ravel::CTarselFreeApp app(hooks);
    const int code = app.Main(argc, argv);
    std::printf("exit %d\n", code);
    return code;
}
