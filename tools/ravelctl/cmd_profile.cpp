// ravelctl profile: lists the saved accounts of the profile file as the programs read them.
#include <cstdio>
#include <string>

#include "platform/linux/paths.h"
#include "platform/profile.h"
#include "tools/ravelctl/ravelctl.h"
#include "tools/ravelctl/section_text.h"

namespace ravelctl {
namespace {

// One line per record: index, user name, "password" or "no-password", "current" or "-", and with
// showPasswords the decoded password; fields separated by tabs.
int List(const std::string& path, bool showPasswords) {
    ravel::UserProfile profile;
    if (!ravel::ReadUserProfileFile(path, profile)) {
        return BadInput("cannot read the profile file " + path);
    }
    const ravel::ProfileRecord* current = profile.Current();
    for (int i = 0; i < profile.count; ++i) {
        const ravel::ProfileRecord& record = profile.records[i];
        std::string line = std::to_string(i) + "\t" + Escaped(record.UserName()) + "\t" +
                           (record.Password().empty() ? "no-password" : "password") + "\t" +
                           (&record == current ? "current" : "-");
        if (showPasswords) {
            line += "\t" + Escaped(record.Password());
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

}  // namespace

int CmdProfile(Args args) {
    const ParsedArgs parsed = ParseArgs(args, {"--file"}, {"--show-passwords"});
    if (!parsed.error.empty()) {
        return BadInput(parsed.error);
    }
    if (parsed.words.size() != 1 || parsed.words[0] != "list") {
        return BadInput("usage: ravelctl profile list [--file F] [--show-passwords]");
    }
    if (parsed.Has("--file") && parsed.Get("--file").empty()) {
        return BadInput("--file needs a path");
    }
    const std::string path =
        parsed.Has("--file") ? parsed.Get("--file") : ravel::os::StateFile(ravel::kProfileFileName);
    return List(path, parsed.Has("--show-passwords"));
}

}  // namespace ravelctl
