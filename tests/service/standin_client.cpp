// A stand-in for the silent client, staged as "pelorinDDNS" in a private copy of the program folder: it
// opens the service's sections of its account, appends "<name> pid=<pid> ddns=<0|1> fds=<n> notify=<0|1>
// session=<0|1>" to "$RAVEL_STATE_DIR/standin.log" and waits for SIGTERM (exit 0). A file
// "$RAVEL_STATE_DIR/standin.<name>" holding "ignore-term" makes it ignore SIGTERM, "exit-now" end at once.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ipc/share_mem.h"
#include "ipc/user_segments.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[2]) != "-silent") {
        return 3;
    }
    const std::string name = argv[1];
    const char* stateEnv = std::getenv("RAVEL_STATE_DIR");
    const std::string state = stateEnv != nullptr ? stateEnv : "/tmp";
    std::string mode;
    std::ifstream(state + "/standin." + name) >> mode;

    int fds = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(dir)) {
            fds += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
        --fds;  // the listing's own descriptor
    }
    ravel::CShareMem ddns(ravel::kShareGlobal, std::string(ravel::section::kDDNSPassword) + name, 60, false,
                          ravel::SectionOpen::kExistingOnly);
    const bool ddnsReadable = ddns.HasData() && !ddns.ReadText().empty();
    std::ostringstream line;
    line << name << " pid=" << getpid() << " ddns=" << (ddnsReadable ? 1 : 0) << " fds=" << fds
         << " notify=" << (std::getenv("NOTIFY_SOCKET") != nullptr ? 1 : 0)
         << " session=" << (getsid(0) == getpid() ? 1 : 0) << "\n";
    const std::string text = line.str();
    const int fd = open((state + "/standin.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!write(fd, text.data(), text.size());
        close(fd);
    }
    if (mode == "exit-now") {
        return 0;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    if (mode == "ignore-term") {
        signal(SIGTERM, SIG_IGN);
        for (;;) {
            pause();
        }
    }
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
