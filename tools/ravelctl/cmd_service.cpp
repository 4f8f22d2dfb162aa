// ravelctl service: installs, removes, starts, stops and shows the service and its slots, and turns
// running as a service on and off for one account as the options dialog does.
#include <cstdio>
#include <string>

#include "client/options_dialog.h"
#include "ipc/user_segments.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/linux/service_manager.h"
#include "platform/utility.h"
#include "tools/ravelctl/ravelctl.h"

namespace ravelctl {
namespace {

// Maps a QueryState code to the word Status prints. -1 reads as "unknown" because both Status and
// the start/stop path take -1 to mean the manager could not be asked; any code not listed here
// prints "other".
const char* StateName(int state) {
    switch (state) {
        case ravel::os::kServiceStateStopped:
            return "stopped";
        case ravel::os::kServiceStateStartPending:
            return "starting";
        case ravel::os::kServiceStateStopPending:
            return "stopping";
        case ravel::os::kServiceStateRunning:
            return "running";
        case ravel::os::kServiceStateNotInstalled:
            return "not-installed";
        case -1:
            return "unknown";
        default:
            return "other";
    }
}

// Runs "RavelService -install" or "-remove" from the program folder, its output passed on.
int RunServiceProgram(const char* word) {
    std::string output;
    const int rc =
        ravel::os::RunAndCollect({ravel::os::ProgramDir() + "/RavelService", word}, &output, 180 * 1000);
    // The collected output is printed before the exit code is checked, so what RavelService said
    // shows even when it fails.
    std::fputs(output.c_str(), stdout);
    // A negative code means the program could not be started at all, which gives exit 2. Any other
    // nonzero exit of RavelService gives 1.
    if (rc < 0) {
        return BadInput("cannot run " + ravel::os::ProgramDir() + "/RavelService");
    }
    return rc == 0 ? 0 : 1;
}

// Prints manager, state and status lines, then one line per filled slot. The exit is 2 only when
// the state is -1; "not-installed" still exits 0.
int Status(ravel::os::ServiceManager& manager) {
    const int state = manager.QueryState(ravel::kServiceName);
    std::printf("manager=%s\n", manager.Kind());
    std::printf("state=%d %s\n", state, StateName(state));
    std::printf("status=%s\n", manager.StatusText(ravel::kServiceName).c_str());
    // The slots' non-secret sections, opened existing-only: nothing is created here.
    for (int slot = 0; slot < 2; ++slot) {
        ravel::ServiceSlotSections sections(slot, ravel::SectionOpen::kExistingOnly);
        // A slot whose username section has no data is skipped, so an unused slot prints nothing.
        if (!sections.username.HasData()) {
            continue;
        }
        std::printf("slot=%d user=%s pid=%d\n", slot, sections.username.ReadText().c_str(),
                    sections.processID.ReadInt());
    }
    return state == -1 ? 2 : 0;
}

// The options dialog's run-as-service toggle for user: prints "state=<code>" (the code the dialog writes
// into the state slot, 0 for none); 0 when the service ended up as asked, 1 otherwise.
int Toggle(bool on, const std::string& user, bool confirmed) {
    ravel::CUtility::SetAccountUserName(user);  // runAsServic goes to the account's key
    // SetAccountUserName must come before the dialog is built, so that the dialog reads and writes
    // that account's key.
    ravel::OptionsDialogParams params;
    params.loggedInAccount = user;
    ravel::COptionsDialog dialog(std::move(params));
    const ravel::ToggleStartResult result = dialog.RunServiceToggle(on, confirmed);
    // The dialog asks for confirmation before a removal that also affects other accounts. Their
    // names are joined with commas (for example "alice,bob"), nothing goes to stdout, and the exit
    // is 1; running again with --yes passes confirmed as true.
    if (result.kind == ravel::ToggleStart::NeedsConfirmation) {
        std::string names;
        for (const auto& name : result.otherAccounts) {
            names += (names.empty() ? "" : ",") + name;
        }
        std::fprintf(stderr, "ravelctl: the removal also stops the service for %s; add --yes\n",
                     names.c_str());
        return 1;
    }
    // The state code is printed whether or not the toggle succeeded.
    std::printf("state=%d\n", result.outcome.stateCode);
    // A nonempty rootCommand is a step this process could not do itself; it is shown on stderr for
    // the user to run.
    if (!result.outcome.rootCommand.empty()) {
        std::fprintf(stderr, "ravelctl: run as root: %s\n", result.outcome.rootCommand.c_str());
    }
    return result.outcome.succeeded ? 0 : 1;
}

}  // namespace

int CmdService(Args args) {
    // --user takes a value and --yes is a bare flag; exactly one plain word must remain.
    const ParsedArgs parsed = ParseArgs(args, {"--user"}, {"--yes"});
    if (!parsed.error.empty()) {
        return BadInput(parsed.error);
    }
    if (parsed.words.size() != 1) {
        return BadInput(
            "usage: ravelctl service install|remove|start|stop|status | enable|disable --user U [--yes]");
    }
    const std::string& what = parsed.words[0];
    if (what == "enable" || what == "disable") {
        const std::string user = parsed.Get("--user");
        // An empty --user, or one holding a comma, is refused with exit 2 before anything is
        // touched.
        if (user.empty() || user.find(',') != std::string::npos) {
            return BadInput("service " + what + " needs --user U (a name without commas)");
        }
        return Toggle(what == "enable", user, parsed.Has("--yes"));
    }
    // For every word other than enable and disable, --user and --yes are errors rather than
    // ignored.
    if (parsed.Has("--user") || parsed.Has("--yes")) {
        return BadInput("--user and --yes go with enable and disable only");
    }
    // install and remove run the service program directly and never open the service manager.
    if (what == "install") {
        return RunServiceProgram("-install");
    }
    if (what == "remove") {
        return RunServiceProgram("-remove");
    }
    // The manager is opened for status, start, stop, and also for an unknown word before that word
    // is rejected below.
    auto manager = ravel::os::OpenServiceManager();
    if (what == "status") {
        return Status(*manager);
    }
    std::string error;
    if (what == "start" || what == "stop") {
        // The state is queried first, so that a manager that cannot answer gives exit 2 instead of
        // a failed Start or Stop.
        if (manager->QueryState(ravel::kServiceName) == -1) {
            return BadInput("the service manager cannot be asked");
        }
        // On failure, Start and Stop fill error, which is printed before exit 1.
        const bool ok = what == "start" ? manager->Start(ravel::kServiceName, error)
                                        : manager->Stop(ravel::kServiceName, error);
        if (!ok) {
            std::fprintf(stderr, "ravelctl: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    return BadInput("unknown service command '" + what + "'");
}

}  // namespace ravelctl
