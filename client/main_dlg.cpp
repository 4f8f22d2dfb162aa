// Placeholder until the controller lands on this branch's successor: dispatches until the exit command.
#include "client/main_dlg.h"

namespace ravel {

struct CTarselFreeDlg::Impl {
    CMessageQueue& queue;
};

CTarselFreeDlg::CTarselFreeDlg(CMessageQueue& queue, IMainWindowView& /*view*/, IClientEngine& /*engine*/,
                               CUser& /*user*/, UserSegments* /*segments*/, ControllerOptions /*options*/)
    : impl_(std::make_unique<Impl>(Impl{queue})) {}

CTarselFreeDlg::~CTarselFreeDlg() = default;

int CTarselFreeDlg::Run() {
    CMessageQueue& queue = impl_->queue;
    queue.SetHandler([&queue](const QueuedMessage& m) {
        if (m.message == kMsgCommand && m.id == kCmdExit) {
            queue.PostQuit(0);
        }
    });
    return queue.Run();
}

}  // namespace ravel
