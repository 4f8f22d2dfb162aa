// ravelctl api: drives the web API client against the service (login, domain list, outside address) and
// prints what came back, one item per line.
#include <cstdio>
#include <string>
#include <vector>

#include "base/text_util.h"
#include "client/change_passwd_dlg.h"
#include "engine/account/account_text.h"
#include "ipc/ui_messages.h"
#include "protocol/ddns_server_api.h"
#include "protocol/server_messages.h"
#include "tools/ravelctl/output.h"
#include "tools/ravelctl/ravelctl.h"

namespace ravelctl {
namespace {

// Printed for an unknown word or misplaced options. Each subcommand also has its own shorter usage
// line below.
constexpr const char* kUsage =
    "usage: ravelctl api login --user U --password-stdin [--server ADDR]... | "
    "api domains --user U --key K --randText R [--server ADDR]... | "
    "api myip --user U --key K --randText R [--server ADDR]... | "
    "api change-password --user U --stdin [--timeout MS]";

// Exit codes of the subcommand.
constexpr int kRefused = 1;
// Returned when no server sent any reply. kRefused covers replies that report a failure, and
// success is 0.
constexpr int kUnreachable = 2;

// Prints name=value. The value is printed by its length, so it need not end in a NUL.
void PrintLine(const std::string& name, std::string_view value) {
    std::printf("%s=%.*s\n", name.c_str(), static_cast<int>(value.size()), value.data());
}

// The groups and records of a domain list (or of a login reply's list part).
void PrintDomains(std::string_view text) {
    // The parse is given a callback that marks every record as served and as a local address. If
    // the parse fails, nothing is printed.
    ravel::DomainGroups groups;
    bool clearExpired = false;
    if (!ravel::ParseDomainList(
            text, groups, clearExpired,
            [](std::string_view, bool& served, bool& localIP) { served = localIP = true; })) {
        return;
    }
    for (const auto& group : groups) {
        if (!group) {
            continue;
        }
        std::printf("group %.*s %.*s %.*s\n", static_cast<int>(group->Name().size()), group->Name().data(),
                    static_cast<int>(group->StartDate().size()), group->StartDate().data(),
                    static_cast<int>(group->Expiry().size()), group->Expiry().data());
        for (const auto& record : group->records) {
            // Free records are skipped. Each remaining record prints its full name and its
            // address.
            if (record.IsFree()) {
                continue;
            }
            const std::string full = ravel::FullName(*group, record);
            std::printf("host %s %.*s\n", full.c_str(), static_cast<int>(record.Address().size()),
                        record.Address().data());
        }
    }
}

// Prints "result=" and, for a refusal, "message="; returns the exit code, or -1 when the reply is a
// success whose payload (left in reply) the caller prints.
int PrintOutcome(bool ok, std::string& reply) {
    // An empty reply counts as no server answering, whatever the call's success flag says.
    if (reply.empty()) {
        std::fprintf(stderr, "ravelctl: no server answered\n");
        return kUnreachable;
    }
    // The first two characters are the reply code. A reply only one character long gives just that
    // character.
    const std::string code = reply.substr(0, 2);
    PrintLine("result", code);
    // A code without a table row or server message (such as "05") leaves the message as it is.
    std::string message = ok ? std::string() : ravel::ServerMessageText(ravel::kMsgNetworkErr);
    // The reply counts as refused when ErrorToClientMsg rejects it or the call failed. An empty
    // message is replaced by a generic line that names the code.
    if (!ravel::ErrorToClientMsg(reply, message) || !ok) {
        PrintLine("message",
                  message.empty() ? "the service refused the request (code " + code + ")" : message);
        return kRefused;
    }
    // Exit codes are never negative, so callers test code >= 0 to tell a finished outcome from a
    // success still to be printed.
    return -1;
}

int Login(ravel::CDDNSServerApi& api, const std::string& user) {
    std::string password;
    // The password comes from standard input, never from the command line.
    if (!ReadPasswordLine(password)) {
        return BadInput("--password-stdin: no password line on standard input");
    }
    std::string reply;
    const bool ok = api.Login(user, password, false, reply);
    const int code = PrintOutcome(ok, reply);
    if (code >= 0) {
        return code;
    }
    ravel::LoginKeys keys{};
    // The keys are parsed from the same reply whose list part PrintDomains prints afterwards.
    ravel::ParseLoginKeys(reply, keys);
    PrintLine("key", keys.Key());
    PrintLine("randText", keys.RandText());
    PrintLine("NS", keys.NameServers());
    PrintLine("sid", keys.Sid());
    // rank is the key's second character, or empty when the key is shorter than two.
    PrintLine("rank", keys.Key().size() >= 2 ? keys.Key().substr(1, 1) : std::string_view());
    PrintDomains(reply);
    return 0;
}

int Domains(ravel::CDDNSServerApi& api, const std::string& user, const std::string& key,
            const std::string& randText) {
    std::string reply;
    const bool ok = api.GetDomainList(user, key, randText, reply);
    const int code = PrintOutcome(ok, reply);
    if (code >= 0) {
        return code;
    }
    PrintDomains(reply);
    return 0;
}

int MyIp(ravel::CDDNSServerApi& api, const std::string& user, const std::string& key,
         const std::string& randText) {
    std::string reply;
    const bool ok = api.GetOutIPByDDNSHttp(user, key, randText, reply);
    const int code = PrintOutcome(ok, reply);
    if (code >= 0) {
        return code;
    }
    // Whatever PrintOutcome left in reply is printed as the address.
    PrintLine("address", reply);
    return 0;
}

// The password change as the change-password window makes it, for the logged-in account user (its old
// password taken as the running account's): two lines on standard input, the old and the new password.
// Prints "result=" with the state code sent (6 changed, 7 failed, 0 nothing sent) and "message=".
int ChangePassword(const std::string& user, const ParsedArgs& parsed) {
    // The default is the window's own timeout. --timeout accepts one to six digits only, so the
    // value fits an int, and 0 is allowed.
    int timeoutMs = ravel::kPasswordChangeTimeoutMs;
    if (parsed.Has("--timeout")) {
        const std::string text = parsed.Get("--timeout");
        if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
            return BadInput("--timeout takes milliseconds (at most 999999)");
        }
        timeoutMs = static_cast<int>(ravel::AtoI(text));
    }
    std::string oldPassword;
    std::string newPassword;
    // Both lines are required. A missing second line fails before anything is sent.
    if (!ReadPasswordLine(oldPassword) || !ReadPasswordLine(newPassword)) {
        return BadInput("standard input must hold two lines: the old password and the new one");
    }
    ravel::CUser account;
    account.SetLoggedInUser(user, oldPassword);
    ravel::CChangePasswdDlg::Options options;
    options.timeoutMs = timeoutMs;
    // The dialog is built without a parent. Submit gets the new password twice, as the new one and
    // as its confirmation, and a non-empty return is a refusal made before anything was sent.
    ravel::CChangePasswdDlg dialog(account, nullptr, {}, options);
    const std::string refusal = dialog.Submit(oldPassword, newPassword, newPassword);
    if (!refusal.empty()) {
        PrintLine("result", "0");
        PrintLine("message", refusal);
        return kRefused;
    }
    // Wait blocks until the change has finished. With no outcome the result printed is 0, with an
    // empty message.
    dialog.Wait();
    const auto outcome = dialog.Outcome();
    const int32_t code = outcome ? outcome->code : 0;
    PrintLine("result", std::to_string(code));
    PrintLine("message", outcome ? outcome->message : std::string());
    // Only the changed state code counts as success.
    return code == ravel::WM_RAVEL_PASSWORD_CHANGED ? 0 : kRefused;
}

}  // namespace

int CmdApi(Args args) {
    // --server may repeat; the option parser keeps one value per name, so take them out first.
    std::vector<std::string> servers;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--server") {
            // --server as the last argument, or with an empty value, is an input error.
            if (i + 1 == args.size() || args[i + 1].empty()) {
                return BadInput("option --server needs a value");
            }
            servers.push_back(args[++i]);
        } else {
            rest.push_back(args[i]);
        }
    }
    // --password-stdin and --stdin are flags; the other options take values.
    const ParsedArgs parsed =
        ParseArgs(rest, {"--user", "--key", "--randText", "--timeout"}, {"--password-stdin", "--stdin"});
    if (!parsed.error.empty()) {
        return BadInput(parsed.error);
    }
    if (parsed.words.size() != 1) {
        return BadInput(kUsage);
    }
    const std::string& what = parsed.words[0];
    const std::string user = parsed.Get("--user");
    if (user.empty()) {
        return BadInput("--user is required");
    }
    // change-password takes no servers, no key and no randText, and it reads its passwords with
    // --stdin rather than --password-stdin.
    if (what == "change-password") {
        if (!parsed.Has("--stdin") || parsed.Has("--password-stdin") || parsed.Has("--key") ||
            parsed.Has("--randText") || !servers.empty()) {
            return BadInput("usage: ravelctl api change-password --user U --stdin [--timeout MS]");
        }
        return ChangePassword(user, parsed);
    }
    // --stdin and --timeout belong only to change-password.
    if (parsed.Has("--stdin") || parsed.Has("--timeout")) {
        return BadInput(kUsage);
    }
    if (what == "login") {
        if (!parsed.Has("--password-stdin") || parsed.Has("--key") || parsed.Has("--randText")) {
            return BadInput("usage: ravelctl api login --user U --password-stdin [--server ADDR]...");
        }
        // The server message texts are loaded before any reply is turned into a message.
        ravel::LoadServerMessageTexts();
        ravel::CDDNSServerApi api(servers);
        return Login(api, user);
    }
    if (what != "domains" && what != "myip") {
        return BadInput(kUsage);
    }
    // domains and myip take the key and randText from an earlier login instead of a password.
    if (parsed.Has("--password-stdin") || parsed.Get("--key").empty() || parsed.Get("--randText").empty()) {
        return BadInput("usage: ravelctl api " + what + " --user U --key K --randText R [--server ADDR]...");
    }
    ravel::LoadServerMessageTexts();
    ravel::CDDNSServerApi api(servers);
    return what == "domains" ? Domains(api, user, parsed.Get("--key"), parsed.Get("--randText"))
                             : MyIp(api, user, parsed.Get("--key"), parsed.Get("--randText"));
}

}  // namespace ravelctl
