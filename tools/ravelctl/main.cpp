// ravelctl: reads and changes the system's state from the command line, one item per output line.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/ravelctl/ravelctl.h"

namespace ravelctl {
namespace {

// name is compared exactly with the first argument; usage is the line PrintHelp prints.
struct Command {
    const char* name;
    const char* usage;
    int (*run)(Args args);
};

// Every subcommand, in the order --help lists them.
constexpr Command kCommands[] = {
    {"settings", "settings get [--user U] NAME | settings set [--user U] NAME VALUE", CmdSettings},
    {"profile",
     "profile list [--file F] [--show-passwords] | add --user U --password-stdin [--file F] | remove --user "
     "U [--file F]",
     CmdProfile},
    {"api",
     "api login|domains|myip --user U [--password-stdin | --key K --randText R] [--server ADDR]... | "
     "api change-password --user U --stdin [--timeout MS]",
     CmdApi},
    {"login", "login --user U --password-stdin [--account A] [--silent] [--tdpro] [--hold S]", CmdLogin},
    {"status", "status ACCOUNT [--global]", CmdStatus},
    {"send", "send ACCOUNT CODE|NAME [--timeout S] [--global]", CmdSend},
    {"watch", "watch ACCOUNT [--count N] [--timeout S] [--global]", CmdWatch},
    {"log", "log ACCOUNT [--global]", CmdLog},
    {"oplog", "oplog [--max N] [--clear]", CmdOplog},
    {"edit", "edit ACCOUNT --zone Z --host H --address A --served 0|1 --local 0|1 [--global]", CmdEdit},
    {"password", "password ACCOUNT --stdin [--global]", CmdPassword},
    {"service", "service install|remove|start|stop|status | enable|disable --user U [--yes]", CmdService},
    {"probe", "probe [--user U --password-stdin] [--server ADDR]...", CmdProbe},
    {"run", "run --user U --password-stdin --seconds N [--account A] [--silent] [--tdpro]", CmdRun},
    {"vpn", "vpn [--login GROUP]", CmdVpn},
};

// Always returns 0. main prints help on stderr and returns 2 itself when no command is given.
int PrintHelp(FILE* out) {
    std::fprintf(out, "usage: ravelctl COMMAND [ARGS]\n");
    for (const auto& command : kCommands) {
        std::fprintf(out, "  ravelctl %s\n", command.usage);
    }
    return 0;
}

}  // namespace

int BadInput(std::string_view message) {
    // The message is printed with %.*s because a string_view need not end in a null byte.
    std::fprintf(stderr, "ravelctl: %.*s\n", static_cast<int>(message.size()), message.data());
    return 2;
}

// Options and words may appear in any order. A repeated valued option keeps its last value, and a
// repeated flag counts once.
ParsedArgs ParseArgs(Args args, std::initializer_list<std::string_view> valued,
                     std::initializer_list<std::string_view> flags) {
    ParsedArgs parsed;
    auto contains = [](std::initializer_list<std::string_view> list, std::string_view name) {
        for (const auto item : list) {
            if (item == name) {
                return true;
            }
        }
        return false;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An argument counts as an option only if it has at least 3 characters and starts with
        // "--". So "-", "--" and "-h" become plain words, while an unlisted "--x" is an error.
        if (arg.size() < 3 || arg.rfind("--", 0) != 0) {
            parsed.words.push_back(arg);
        } else if (contains(valued, arg)) {
            // A valued option in last place has no value, so parsing stops here with an error.
            if (i + 1 == args.size()) {
                parsed.error = "option " + arg + " needs a value";
                return parsed;
            }
            // The next argument is taken as the value even if it starts with "--".
            parsed.options[arg] = args[++i];
        } else if (contains(flags, arg)) {
            parsed.flags.insert(arg);
        } else {
            parsed.error = "unknown option " + arg;
            return parsed;
        }
    }
    return parsed;
}

}  // namespace ravelctl

int main(int argc, char** argv) {
    // argv[0], the program's own name, is left out.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        ravelctl::PrintHelp(stderr);
        return 2;
    }
    // The help words are recognised only as the first argument.
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        return ravelctl::PrintHelp(stdout);
    }
    for (const auto& command : ravelctl::kCommands) {
        if (args[0] == command.name) {
            // The command gets the arguments that follow its name, as a view into args.
            return command.run(ravelctl::Args(args).subspan(1));
        }
    }
    return ravelctl::BadInput("unknown command '" + args[0] + "' (see ravelctl --help)");
}
