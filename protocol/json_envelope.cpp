// The JSON envelope reader, on jsoncpp with strict settings and a nesting bound.
#include "protocol/json_envelope.h"

#include <json/reader.h>

#include <exception>
#include <memory>

namespace ravel {
namespace {

// Reads one optional string field; false when it is present with another type.
bool ReadStringField(const Json::Value& root, const char* name, bool& has, std::string& value) {
    // Json::Value::find takes a begin and end pointer, so the key's end comes from its length; the
    // caller has already checked that root is an object.
    const Json::Value* field = root.find(name, name + std::char_traits<char>::length(name));
    // An absent or JSON-null field counts as valid and leaves both has and value untouched.
    if (field == nullptr || field->isNull()) {
        return true;
    }
    if (!field->isString()) {
        return false;
    }
    // has is set only when the field is a string, so it is true only when a usable value was read.
    has = true;
    value = field->asString();
    return true;
}

}  // namespace

// The order of the checks decides the code: an empty reply gives 1 before the size test, and an
// oversize one gives 2 without being parsed.
int ParseJsonEnvelope(std::string_view reply, std::string_view memberName, JsonEnvelope& out) {
    if (reply.empty()) {
        return 1;
    }
    if (reply.size() > kMaxJsonReply) {
        return 2;
    }
    Json::Value root;
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        // Bounds the nesting depth; a deeper reply fails as a parse error, result 2.
        builder["stackLimit"] = 64;
        // Duplicate keys are accepted instead of failing the whole reply.
        builder["rejectDupKeys"] = false;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (!reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors)) {
            return 2;
        }
        if (!root.isObject()) {
            return 3;
        }
        // retcode is read before retmsg, so a bad retmsg returns 4 with retcode already stored in
        // out.
        if (!ReadStringField(root, "retcode", out.hasRetcode, out.retcode) ||
            !ReadStringField(root, "retmsg", out.hasRetmsg, out.retmsg)) {
            return 4;
        }
        // The member name is passed as a range, so it need not be NUL-terminated.
        const Json::Value* member = root.find(memberName.data(), memberName.data() + memberName.size());
        if (member != nullptr && !member->isNull()) {
            if (!member->isObject()) {
                return 4;
            }
            // out.member is written only here; when the member is absent or null, it keeps
            // whatever the caller passed in.
            out.member = *member;
        }
    } catch (const std::exception&) {
        // Any std::exception from the reader is reported as a parse failure, so no exception
        // leaves this function.
        return 2;
    }
    return 0;
}

}  // namespace ravel
