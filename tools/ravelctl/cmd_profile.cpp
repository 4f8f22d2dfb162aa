// ravelctl profile: lists the saved accounts of the profile file as the programs read them, and adds or
// removes one (the desktop side's job; without it no one could set up a silent client).
#include <cstdio>
#include <string>

#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/profile.h"
#include "tools/ravelctl/output.h"
#include "tools/ravelctl/ravelctl.h"
#include "tools/ravelctl/section_text.h"

namespace ravelctl {
namespace {

// One line per record: index, user name, "password" or "no-password", "current" or "-", and with
// showPasswords the decoded password; fields separated by tabs.
int List(const std::string& path, bool showPasswords) {
    // Reads the whole profile file first; if it cannot be read, the command fails as bad input and
    // prints no record lines.
    ravel::UserProfile profile;
    if (!ravel::ReadUserProfileFile(path, profile)) {
        return BadInput("cannot read the profile file " + path);
    }
    // The current record is matched by address, not by name, so only the record that Current()
    // points at gets the "current" mark.
    const ravel::ProfileRecord* current = profile.Current();
    // Records are printed in the order they are stored; the index is that position, counted from
    // 0.
    for (int i = 0; i < profile.count; ++i) {
        const ravel::ProfileRecord& record = profile.records[i];
        std::string line = std::to_string(i) + "\t" + Escaped(record.UserName()) + "\t" +
                           (record.Password().empty() ? "no-password" : "password") + "\t" +
                           (&record == current ? "current" : "-");
        // The password goes through Escaped like the user name, so each record stays on one output
        // line.
        if (showPasswords) {
            line += "\t" + Escaped(record.Password());
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

constexpr const char* kUsage =
    "usage: ravelctl profile list [--file F] [--show-passwords] | "
    "profile add --user U --password-stdin [--file F] | profile remove --user U [--file F]";

// Adds (password given) or removes (none) the record of userName under the file's writer lock, so two
// editors never lose each other's change. Prints "added", "replaced" or "removed".
int Edit(const std::string& path, const std::string& userName, const std::string* password) {
    // The lock is held across the whole read, change and write, and is released only when Edit
    // returns.
    const ravel::os::FileWriteLock lock(path);
    if (!lock.locked()) {
        std::fprintf(stderr, "ravelctl: cannot lock the profile file %s: %s\n", path.c_str(),
                     lock.error().c_str());
        return 1;
    }
    std::string bytes;
    // A missing file is treated as empty bytes, so an add can create the file with its first
    // record.
    if (ravel::os::PathExists(path)) {
        // Reading stops at kProfileFileMaxSize; any read failure ends the command with 1 before
        // anything is changed.
        auto read = ravel::os::ReadWholeFile(path, ravel::kProfileFileMaxSize);
        if (!read) {
            std::fprintf(stderr, "ravelctl: cannot read the profile file %s\n", path.c_str());
            return 1;
        }
        bytes = std::move(*read);
    }
    // The password pointer picks the operation: non-null puts or replaces the record, null removes
    // it. The bytes are written back exactly as the helper leaves them.
    const ravel::ProfileChange change = password != nullptr
                                            ? ravel::PutProfileRecord(bytes, userName, *password)
                                            : ravel::RemoveProfileRecord(bytes, userName);
    // A full file or a missing account is reported on stderr with exit 1. An invalid entry is a
    // usage error whose text comes from ProfileEntryError. Every other outcome goes on to the
    // write.
    switch (change) {
        case ravel::ProfileChange::kFull:
            std::fprintf(stderr, "ravelctl: the profile file already holds %d accounts\n",
                         ravel::kMaxProfileRecords);
            return 1;
        case ravel::ProfileChange::kNotFound:
            std::fprintf(stderr, "ravelctl: the profile file holds no account %s\n",
                         Escaped(userName).c_str());
            return 1;
        case ravel::ProfileChange::kInvalid:
            // For a removal there is no password, so an empty one is passed when building the
            // message.
            return BadInput(ravel::ProfileEntryError(userName, password != nullptr ? *password : ""));
        default:
            break;
    }
    if (!ravel::WriteUserProfileFile(path, bytes)) {
        std::fprintf(stderr, "ravelctl: cannot write the profile file %s\n", path.c_str());
        return 1;
    }
    // Any outcome other than kAdded or kReplaced that gets this far is reported as "removed".
    std::printf("%s\n", change == ravel::ProfileChange::kAdded      ? "added"
                        : change == ravel::ProfileChange::kReplaced ? "replaced"
                                                                    : "removed");
    return 0;
}

}  // namespace

int CmdProfile(Args args) {
    const ParsedArgs parsed = ParseArgs(args, {"--file", "--user"}, {"--show-passwords", "--password-stdin"});
    if (!parsed.error.empty()) {
        return BadInput(parsed.error);
    }
    // Exactly one verb word is allowed; any extra word gives the usage text.
    if (parsed.words.size() != 1) {
        return BadInput(kUsage);
    }
    // An explicit --file must be non-empty. Without --file, the default name is looked up through
    // StateFile.
    if (parsed.Has("--file") && parsed.Get("--file").empty()) {
        return BadInput("--file needs a path");
    }
    const std::string path =
        parsed.Has("--file") ? parsed.Get("--file") : ravel::os::StateFile(ravel::kProfileFileName);
    const std::string& verb = parsed.words[0];
    // list refuses --user and --password-stdin. For example, "list --user a" falls through to the
    // final usage error.
    if (verb == "list" && !parsed.Has("--user") && !parsed.Has("--password-stdin")) {
        return List(path, parsed.Has("--show-passwords"));
    }
    const std::string userName = parsed.Get("--user");
    // add and remove both need --user and reject --show-passwords.
    if (userName.empty() || parsed.Has("--show-passwords")) {
        return BadInput(kUsage);
    }
    // add needs --password-stdin and remove must not have it, so "remove --password-stdin" gives
    // the usage error.
    if (verb == "add" && parsed.Has("--password-stdin")) {
        std::string password;
        if (!ReadPasswordLine(password)) {
            return BadInput("--password-stdin: no password line on standard input");
        }
        return Edit(path, userName, &password);
    }
    if (verb == "remove" && !parsed.Has("--password-stdin")) {
        return Edit(path, userName, nullptr);
    }
    return BadInput(kUsage);
}

}  // namespace ravelctl
