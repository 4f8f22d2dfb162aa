// The account's password change at the service's web site: one GET request, to the .com web host and, when
// that gives no reply, once to the .cn one.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

namespace ravel {

// The time-out of each of the two requests.
inline constexpr int kPasswordChangeTimeoutMs = 8000;
// The longest password the desktop side can hand over (a 60-byte text block with its terminator).
inline constexpr size_t kPasswordMaxBytes = 59;

// How a change ended.
enum class PasswordChange {
    Changed,   // the service answered "00..."
    Refused,   // the service answered with anything else
    NoReply,   // neither host answered
    BadInput,  // empty user name or new password, or a text the wire encoding cannot carry: nothing sent
};

// Changes userName's password from oldPassword to newPassword (UTF-8 texts): passport = the user name in
// lower case, sn = MD5 of the wire bytes of passport and old password, pwd = Base64 of the new password's
// wire bytes; every value is escaped for the query, so a '+' or '=' of the Base64 text arrives as sent.
// Every password and value derived from one is registered as a log secret before anything is logged.
// Logs "ChangePassword sResponse:%s" with the reply; reply receives it. Each host gets one request of at
// most timeoutMs (whole seconds, at least one); stop ends it early. Any thread; never holds a lock.
PasswordChange ChangeAccountPassword(std::string_view userName, std::string_view oldPassword,
                                     std::string_view newPassword, std::string& reply,
                                     int timeoutMs = kPasswordChangeTimeoutMs,
                                     const std::stop_token& stop = {});

// The query of the request (exposed for tests); empty when a text cannot be put on the wire.
std::string PasswordChangeQuery(std::string_view userName, std::string_view oldPassword,
                                std::string_view newPassword);

}  // namespace ravel
