// The service's result codes and the user-visible messages for them, loaded from Language.ini.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace ravel {

// Longest message text in bytes (a 128-byte message buffer).
inline constexpr size_t kMaxMessageBytes = 127;

// Keys of the nine message texts of section "LoadStringini".
inline constexpr const char* kMsgNetworkErr = "IDS_glMsgNetworkErr";
inline constexpr const char* kMsgNetworkInitErr = "IDS_glMsgNetworkInitErr";
inline constexpr const char* kMsgUserPasswdErr = "IDS_glMsgUserPasswdErr";
inline constexpr const char* kMsgUserLogout = "IDS_glMsgUserLogout";
inline constexpr const char* kMsgUserLogin = "IDS_glMsgUserLogin";
inline constexpr const char* kMsgCreatDir = "IDS_glMsgCreatDir";
inline constexpr const char* kMsgErrFileReadFromNetwork = "IDS_glMsgErrFileReadFromNetwork";
inline constexpr const char* kMsgDomainExpired = "IDS_glMsgDomainExpired";
inline constexpr const char* kMsgCheckEslAccount = "IDS_glMsgCheckEslAccount";

// One row of the result-code table: a two-character code and its message.
struct ResultCodeRow {
    std::string code;
    std::string text;
};
using ResultCodeTable = std::array<ResultCodeRow, 6>;

// Loads (again) the nine message texts and the six result-code rows ("00", "01", "02", "03", "04", "99",
// texts "IDS_glErrItem_<code>") from section "LoadStringini" of Language.ini, the empty text where a key
// is missing, each cut to kMaxMessageBytes. Start-up calls it once; the getters load on first use when
// it has not run. Any thread.
void LoadServerMessageTexts();

// One of the nine message texts by key (empty for another key). Any thread.
std::string ServerMessageText(std::string_view key);

// The loaded result-code table. Any thread.
ResultCodeTable ResultCodeRows();

// Turns a reply's result code into the message shown to the user; true for success ("00"):
// the first row whose code equals the reply's first two characters (without regard to case) is found; the
// first two characters are removed from reply (a reply under three characters becomes empty); row 0
// returns true, leaving the payload in reply; rows 1 to 5 put their text into message and return false.
// A reply that matches no row returns false; when the shortened reply contains "%ErrorToClientMsg:", the
// message becomes the text after it (up to the first ';'), Base64-decoded from the wire encoding into UTF-8
// and cut to kMaxMessageBytes; otherwise message is left as it is. Uses the loaded table and the
// configured wire encoding. Any thread.
bool ErrorToClientMsg(std::string& reply, std::string& message);

// ErrorToClientMsg with the table and the wire encoding given (pure; for tests and fuzzing).
bool ErrorToClientMsgWith(std::string& reply, std::string& message, const ResultCodeTable& table,
                          const std::string& wireEncoding);

}  // namespace ravel
