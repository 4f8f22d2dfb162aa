// The password change request.
#include "protocol/password_change.h"

#include <algorithm>
#include <optional>

#include "base/base64.h"
#include "platform/log.h"
#include "platform/text_encoding.h"
#include "platform/utility.h"
#include "protocol/api_codec.h"
#include "protocol/http_transport.h"
#include "protocol/service_hosts.h"

namespace ravel {
namespace {

// Appended to the web host chosen in ChangeAccountPassword, before the "?" and the query.
constexpr std::string_view kPasswordChangePath = "/tandor_client/cpwd.php";

}  // namespace

std::string PasswordChangeQuery(std::string_view userName, std::string_view oldPassword,
                                std::string_view newPassword) {
    std::string passport(userName);
    // Lowercased before encoding, so the passport field and the sn digest use the same bytes.
    CUtility::ToLowerInPlace(passport);
    const std::optional<std::string> wirePassport = Utf8ToWire(passport);
    const std::optional<std::string> wireOld = Utf8ToWire(oldPassword);
    const std::optional<std::string> wireNew = Utf8ToWire(newPassword);
    // Any text the wire encoding cannot carry gives the empty query, which ChangeAccountPassword
    // turns into BadInput.
    if (!wirePassport || !wireOld || !wireNew) {
        return {};
    }
    // Both the UTF-8 and wire forms are registered, since the two byte strings can differ and
    // either could reach a log.
    log::AddSecret(oldPassword);
    log::AddSecret(newPassword);
    log::AddSecret(*wireOld);
    log::AddSecret(*wireNew);
    // No separator is placed between the parts: for passport "bob" and old password "pw", the
    // digest is of "bobpw".
    const std::string sn = Md5Hex(*wirePassport + *wireOld);
    // Base64 output can hold '+', '/' and '=', so it is escaped before it goes into the query.
    const std::string pwd = EncodeParamValue(Base64Encode(*wireNew));
    log::AddSecret(sn);
    log::AddSecret(Base64Encode(*wireNew));
    log::AddSecret(pwd);
    return "passport=" + EncodeParamValue(*wirePassport) + "&sn=" + sn + "&pwd=" + pwd;
}

PasswordChange ChangeAccountPassword(std::string_view userName, std::string_view oldPassword,
                                     std::string_view newPassword, std::string& reply, int timeoutMs,
                                     const std::stop_token& stop) {
    reply.clear();
    // Only the user name and new password are checked; an empty old password is sent.
    if (userName.empty() || newPassword.empty()) {
        RAVEL_LOG(Ravel, 2, "ChangePassword: no user name or no new password, nothing sent\n");
        return PasswordChange::BadInput;
    }
    const std::string query = PasswordChangeQuery(userName, oldPassword, newPassword);
    if (query.empty()) {
        RAVEL_LOG(Ravel, 2, "ChangePassword: a text cannot be put on the wire, nothing sent\n");
        return PasswordChange::BadInput;
    }
    // One transport per host: a second try on the same host could arrive after the first had changed the
    // password, and would then be refused (its sn is the old password's); the alternate host is asked only
    // when the first gave no reply at all.
    const int timeout = std::max(timeoutMs, 1000);
    for (const ServiceHost host : {ServiceHost::WebCom, ServiceHost::WebCn}) {
        if (stop.stop_requested()) {
            break;
        }
        const std::string url =
            "http://" + GetServiceHost(host) + std::string(kPasswordChangePath) + "?" + query;
        // CurlHTTPRequest is used without DoCurlHTTPRequest's fallback, so each host gets exactly
        // one transport.
        reply = CurlHTTPRequest("GET", url, timeout, {}, {}, stop);
        if (!reply.empty()) {
            break;
        }
    }
    RAVEL_LOG(Ravel, 2, "ChangePassword sResponse:%s\n", reply.c_str());
    if (reply.empty()) {
        return PasswordChange::NoReply;
    }
    // Only a reply that begins with the two characters "00" counts as a change; a reply of just
    // "0" is Refused.
    return reply.starts_with("00") ? PasswordChange::Changed : PasswordChange::Refused;
}

}  // namespace ravel
