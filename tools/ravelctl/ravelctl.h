// Subcommands of ravelctl: each takes its own arguments (after the subcommand's name) and returns the
// exit code: 0 success, 1 a negative answer (nothing found), 2 bad input (after one line on stderr).
#pragma once

#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravelctl {

using Args = std::span<const std::string>;

// Prints "ravelctl: <message>" on stderr and returns 2.
int BadInput(std::string_view message);

// Arguments split into options ("--name VALUE" for the names in valued, "--flag" for those in flags)
// and plain words, in order. error is set (and the rest left incomplete) for an unknown option or an
// option without its value.
struct ParsedArgs {
    std::map<std::string, std::string, std::less<>> options;
    std::set<std::string, std::less<>> flags;
    std::vector<std::string> words;
    std::string error;

    bool Has(std::string_view name) const { return options.contains(name) || flags.contains(name); }
    std::string Get(std::string_view name, const std::string& def = {}) const {
        const auto it = options.find(name);
        return it != options.end() ? it->second : def;
    }
};
ParsedArgs ParseArgs(Args args, std::initializer_list<std::string_view> valued,
                     std::initializer_list<std::string_view> flags = {});

int CmdSettings(Args args);
int CmdProfile(Args args);
int CmdApi(Args args);
// Logs an account in with the client's engine objects (cmd_login.cpp).
int CmdLogin(Args args);
// The desktop side of a client's shared sections (cmd_sections.cpp).
int CmdStatus(Args args);
int CmdSend(Args args);
int CmdWatch(Args args);
int CmdLog(Args args);
int CmdEdit(Args args);
// The operation log, newest first, and its clear (cmd_oplog.cpp).
int CmdOplog(Args args);
int CmdPassword(Args args);
// The service: install, remove, start, stop, status, and run as a service for an account: enable, disable
// (cmd_service.cpp).
int CmdService(Args args);
// Every path of the outside address detection, one line each (cmd_probe.cpp).
int CmdProbe(Args args);
// A silent client's main job: login, monitor and worker, driven by the client's queue (cmd_run.cpp).
int CmdRun(Args args);
// The VPN module and the client's VPN login (cmd_vpn.cpp).
int CmdVpn(Args args);

}  // namespace ravelctl
