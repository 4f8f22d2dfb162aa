// A window module for the loader's tests (never staged): RAVEL_TEST_WINDOW_MODE "record" (default) makes a
// view that appends its calls to $RAVEL_TEST_WINDOW_LOG and whose GUI loop waits for QuitGuiLoop; "null"
// makes no view; "version2" reports an ABI version other than the program's. On creation it posts command
// 4242 through the host.
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "client/window_module_abi.h"

namespace {

std::string Mode() {
    const char* mode = std::getenv("RAVEL_TEST_WINDOW_MODE");
    return mode != nullptr ? mode : "record";
}

void Record(const std::string& what) {
    if (const char* path = std::getenv("RAVEL_TEST_WINDOW_LOG")) {
        std::ofstream(path, std::ios::app) << what << "\n";
    }
}

class TestView final : public ravel::IMainWindowView {
  public:
    TestView() { Record("create"); }
    ~TestView() override { Record("destroy"); }
    void ShowPanel(ravel::Panel /*panel*/) override {}
    void SetStatusLines(std::string_view /*u*/, std::string_view /*s*/, std::string_view /*a*/) override {}
    void SetDomainTree(const ravel::DomainTreeModel& /*model*/) override {}
    void SetAllDomains(bool /*checked*/) override {}
    void SetUserList(const std::vector<std::string>& /*names*/) override {}
    void SetLoginFields(const ravel::LoginFields& /*fields*/) override {}
    void SetCredentialsEnabled(bool /*enabled*/) override {}
    void SetTitle(std::string_view title) override { Record("title " + std::string(title)); }
    void SetControlText(uint32_t /*id*/, std::string_view /*text*/) override {}
    void SetControlVisible(uint32_t /*id*/, bool /*visible*/) override {}
    void SetLinkShade(int /*grey*/) override {}
    void AlignLoginButton() override {}
    void Hide() override {}
    void Show() override {}
    void MoveOffScreen() override {}
    bool AddTrayIcon() override { return true; }
    void OpenUrl(std::string_view /*url*/) override {}
    void OpenFile(std::string_view /*path*/) override {}
    void MessageBox(std::string_view /*text*/) override {}
    ravel::LoginFields GetLoginFields() override { return {}; }
    ravel::DomainTreeModel GetDomainTree() override { return {}; }
    bool GetAllDomains() override { return false; }
    int RunDialog(ravel::DialogKind /*kind*/) override { return 0; }
    int RunGuiLoop() override {
        Record("gui-loop");
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return quit_; });
        Record("gui-loop-end");
        return 0;
    }
    void QuitGuiLoop() override {
        const std::lock_guard lock(mutex_);
        quit_ = true;
        ended_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool quit_ = false;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t RavelWindowModuleVersion() {
    return Mode() == "version2" ? ravel::kWindowModuleAbiVersion + 1 : ravel::kWindowModuleAbiVersion;
}

extern "C" __attribute__((visibility("default"))) ravel::IMainWindowView* RavelCreateMainWindowView(
    uint32_t abiVersion, const RavelWindowHost* host) {
    if (abiVersion != ravel::kWindowModuleAbiVersion || host == nullptr || Mode() == "null") {
        return nullptr;
    }
    host->log(2, "test window made");
    host->post(host->postContext, 0x0111, 4242, 7);
    return new TestView();
}
