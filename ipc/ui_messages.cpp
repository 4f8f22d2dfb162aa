// Message names, sending to the UI with its waits, and the receiving loop for the UI's codes.
#include "ipc/ui_messages.h"

#include <exception>

#include "base/stop_wait.h"
#include "base/text_util.h"
#include "ipc/share_mem.h"
#include "ipc/user_segments.h"
#include "platform/linux/shared_memory.h"
#include "platform/log.h"

namespace ravel {
namespace {

constexpr auto kStep = kUIMessageStep;
// Only the loop's own section object holds the slot: nobody else can write it until they open it, which
// the watch reports. The wait for an opener is still bounded, in case an event went missing.
constexpr auto kQuietCheck = std::chrono::seconds(10);
// After someone opened or closed the slot, 100 ms polling goes on this long whatever the holder count says:
// an opener is counted as a holder only once it has taken its lock, just after its open.
constexpr auto kOpenGrace = std::chrono::seconds(2);

template <size_t N>
std::string_view NameIn(const MessageName (&table)[N], int32_t code) {
    for (const auto& entry : table) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return {};
}

}  // namespace

std::string_view ExeMessageName(int32_t code) {
    return NameIn(kExeMessages, code);
}

std::string_view UIMessageName(int32_t code) {
    return NameIn(kUIMessages, code);
}

std::optional<int32_t> ExeMessageCode(std::string_view name) {
    for (const auto& entry : kExeMessages) {
        if (EqualsNoCase(entry.name, name)) {
            return entry.code;
        }
    }
    return std::nullopt;
}

bool SendUIMessage(CShareMem& slot, int32_t code, const std::stop_token& stop,
                   std::chrono::milliseconds step) {
    if (!slot.HasData()) {
        return false;
    }
    if (slot.ReadInt() != 0) {
        SleepUnlessStopped(stop, step);  // one chance for the UI to read the previous code
    }
    return slot.WriteInt(code);
}

bool WaitUIMessage(const CShareMem& slot, const std::function<bool(int32_t)>& busy, int maxSteps,
                   const std::stop_token& stop, std::chrono::milliseconds step) {
    for (int n = 0;; ++n) {
        if (!slot.HasData() || !busy(slot.ReadInt())) {
            return true;
        }
        if ((maxSteps >= 0 && n >= maxSteps) || !SleepUnlessStopped(stop, step)) {
            return false;
        }
    }
}

void HandleUIMessageThread(const std::stop_token& stop, UserSegments* segments, UIMessageHandlers handlers) {
    CShareMem* slot = segments != nullptr ? &segments->exeMessage : nullptr;
    const std::unique_ptr<os::SectionOpenWatch> watch =
        slot != nullptr && slot->HasData() ? slot->WatchOpens() : nullptr;
    // The holders change only by opens and closes, which the watch reports: they are counted again (once
    // the grace after the last event is over) only after one.
    auto pollUntil = std::chrono::steady_clock::now() + kOpenGrace;
    bool countHolders = true;
    bool alone = false;
    const auto opened = [&] {
        pollUntil = std::chrono::steady_clock::now() + kOpenGrace;
        countHolders = true;
        alone = false;
    };
    while (!stop.stop_requested()) {
        if (watch && watch->Drain()) {
            opened();
        }
        const int32_t code = (slot != nullptr && slot->HasData()) ? slot->ReadInt() : 0;
        if (code == 0) {
            // Another holder (the desktop side, the service, a tool) may write at any time: the 100 ms
            // poll. With none, only an opener can bring a code, and its open ends the wait at once.
            if (watch && countHolders && std::chrono::steady_clock::now() >= pollUntil) {
                countHolders = false;
                alone = slot->HolderCount() == 1;
            }
            if (alone) {
                if (watch->Wait(stop, kQuietCheck)) {
                    opened();
                }
            } else {
                SleepUnlessStopped(stop, kStep);
            }
            continue;
        }
        const std::string_view name = ExeMessageName(code);
        if (name.empty()) {
            RAVEL_LOG(Ravel, 2, "Receive Message default\n");
        } else {
            RAVEL_LOG(Ravel, 2, "Receive Message %.*s\n", static_cast<int>(name.size()), name.data());
            const auto handler = handlers.find(code);
            if (handler != handlers.end() && handler->second) {
                try {
                    handler->second();
                } catch (const std::exception& e) {
                    RAVEL_LOG(Ravel, 1, "HandleUIMessageThread handler of %d failed: %s\n", code, e.what());
                } catch (...) {
                    // Whatever a handler throws, the loop goes on: the UI's next code must still be read.
                    RAVEL_LOG(Ravel, 1, "HandleUIMessageThread handler of %d failed\n", code);
                }
            }
        }
        // A code the UI wrote while this one was handled stays for the next pass.
        slot->CompareExchangeInt(code, 0);
    }
    RAVEL_LOG(Ravel, 2, "HandleUIMessageThread exit\n");
}

}  // namespace ravel
