// A second process for the shared-section tests.
//   ipc_probe hold MODE NAME SIZE [TEXT]: opens the section, writes TEXT into it when given, prints
//     "ready <found|new> <text it holds>", and holds the section until standard input closes.
//   ipc_probe receive ACCOUNT: opens the account's sections (interactive scope), prints "ready", runs the
//     receiving loop with a handler for every code from the UI (each prints "handled <name>") until
//     standard input closes, then prints "exit".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "ipc/share_mem.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"

namespace {

// Blocks until standard input reaches its end (the test closes it, or dies).
void WaitForStdinEnd() {
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
}

int Hold(int argc, char** argv) {
    if (argc < 5) {
        return 2;
    }
    const int mode = static_cast<int>(std::strtol(argv[2], nullptr, 10));
    const auto size = static_cast<size_t>(std::strtoul(argv[4], nullptr, 10));
    ravel::CShareMem section(mode, argv[3], size);
    if (!section.HasData()) {
        std::printf("nodata\n");
        return 1;
    }
    if (argc > 5) {
        section.WriteText(argv[5]);
    }
    std::printf("ready %s %s\n", section.FoundExisting() ? "found" : "new", section.ReadText().c_str());
    std::fflush(stdout);
    WaitForStdinEnd();
    return 0;
}

int Receive(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    ravel::UserSegments segments(argv[2], false);
    ravel::UIMessageHandlers handlers;
    for (const auto& message : ravel::kExeMessages) {
        const std::string_view name = message.name;
        handlers[message.code] = [name] {
            std::printf("handled %.*s\n", static_cast<int>(name.size()), name.data());
            std::fflush(stdout);
        };
    }
    std::printf("ready\n");
    std::fflush(stdout);
    {
        std::jthread loop(ravel::HandleUIMessageThread, &segments, std::move(handlers));
        WaitForStdinEnd();
    }  // stops and joins the loop
    std::printf("exit\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "hold") {
        return Hold(argc, argv);
    }
    if (command == "receive") {
        return Receive(argc, argv);
    }
    std::fprintf(stderr, "usage: ipc_probe hold MODE NAME SIZE [TEXT] | receive ACCOUNT\n");
    return 2;
}
