// A second process for the shared-section tests (also run as another user, through setpriv).
//   ipc_probe hold MODE NAME SIZE [TEXT]: opens the section, writes TEXT into it when given, prints
//     "ready <found|new> <text it holds>" (or "nodata"), holds the section until standard input closes,
//     then prints "end <text it holds>".
//   ipc_probe plant PATH MODE SIZE TEXT: creates the file PATH (octal MODE) as a section of SIZE data bytes
//     holding the magic word and TEXT, keeps it open and mapped without any lock (as someone lying in wait
//     for a section's rightful opener would), prints "ready", and when standard input closes prints
//     "end <text the mapping holds>".
//   ipc_probe lock PATH: opens (creating) PATH, takes an exclusive flock on it, prints "ready <pid>", and
//     holds it until standard input closes.
//   ipc_probe receive ACCOUNT: opens the account's sections (interactive scope), prints "ready", runs the
//     receiving loop with a handler for every code from the UI (each prints "handled <name>") until
//     standard input closes, then prints "exit".
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    std::printf("end %s\n", section.ReadText().c_str());
    return 0;
}

int Plant(int argc, char** argv) {
    if (argc < 6) {
        return 2;
    }
    const auto mode = static_cast<mode_t>(std::strtoul(argv[3], nullptr, 8));
    const size_t size = sizeof(uint32_t) + std::strtoul(argv[4], nullptr, 10);
    const int fd = open(argv[2], O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 || fchmod(fd, mode) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        std::printf("error %d\n", errno);
        return 1;
    }
    auto* view = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (view == MAP_FAILED) {
        std::printf("error %d\n", errno);
        return 1;
    }
    const uint32_t magic = ravel::kShareMemMagic;
    std::memcpy(view, &magic, sizeof magic);
    const size_t room = size - sizeof magic;  // the text with its terminator must fit
    std::memcpy(view + sizeof magic, argv[5], std::min(std::strlen(argv[5]), room > 0 ? room - 1 : 0));
    std::printf("ready\n");
    std::fflush(stdout);
    WaitForStdinEnd();
    std::printf("end %s\n",
                std::string(view + sizeof magic, strnlen(view + sizeof magic, size - sizeof magic)).c_str());
    return 0;
}

int Lock(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const int fd = open(argv[2], O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        std::printf("error %d\n", errno);
        return 1;
    }
    std::printf("ready %d\n", static_cast<int>(getpid()));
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
    if (command == "plant") {
        return Plant(argc, argv);
    }
    if (command == "lock") {
        return Lock(argc, argv);
    }
    std::fprintf(stderr,
                 "usage: ipc_probe hold MODE NAME SIZE [TEXT] | plant PATH MODE SIZE TEXT | lock PATH | "
                 "receive ACCOUNT\n");
    return 2;
}
