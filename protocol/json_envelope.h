// The JSON envelope of the cloud-client login-status reply: "retcode", "retmsg" and one named member.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

namespace ravel {

// Replies longer than this are not parsed (result 2).
inline constexpr size_t kMaxJsonReply = 65536;

struct JsonEnvelope {
    bool hasRetcode = false;
    std::string retcode;
    bool hasRetmsg = false;
    std::string retmsg;
    Json::Value member;  // the named member: an object, or null when absent or null
};

// Reads reply (UTF-8): 0 when it is usable, 1 for an empty reply, 2 when it does not parse as JSON (or is
// longer than kMaxJsonReply, or nests too deep), 3 when the root is not an object, 4 when "retcode" or
// "retmsg" is present, not null and not a string, or the named member is present and neither an object
// nor null. What was read before a failure stays in out. Never throws. Any thread.
int ParseJsonEnvelope(std::string_view reply, std::string_view memberName, JsonEnvelope& out);

}  // namespace ravel
