// ravelctl oplog: the operation log as the log window shows it (newest first), and its clear button.
#include <cstdio>
#include <string>

#include "base/text_util.h"
#include "client/log_dialog.h"
#include "engine/account/user.h"
#include "tools/ravelctl/output.h"
#include "tools/ravelctl/ravelctl.h"

namespace ravelctl {

int CmdOplog(Args args) {
    const ParsedArgs parsed = ParseArgs(args, {"--max"}, {"--clear"});
    if (!parsed.error.empty()) {
        return BadInput(parsed.error);
    }
    if (!parsed.words.empty()) {
        return BadInput("usage: ravelctl oplog [--max N] [--clear]");
    }
    ravel::CLogDialog::Options options;
    if (parsed.Has("--max")) {
        const std::string text = parsed.Get("--max");
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
            return BadInput("--max takes a number from 0 to 500");
        }
        options.maxLog = static_cast<int>(ravel::AtoI(text));
    }
    ravel::CUser user;
    // No section set: the entries are only printed, not handed to a desktop side.
    ravel::CLogDialog dialog(user, nullptr, {}, std::move(options));
    bool ok = true;
    if (parsed.Has("--clear")) {
        ok = dialog.Clear();
    } else {
        dialog.Fill();
    }
    for (const ravel::LogRow& row : dialog.Rows()) {
        Out("entry " + std::to_string(row.type) + " " + row.time + " " + row.message);
    }
    if (!ok) {
        std::fprintf(stderr, "ravelctl: the log file %s cannot be emptied\n", user.LogFileName().c_str());
        return 1;
    }
    return 0;
}

}  // namespace ravelctl
