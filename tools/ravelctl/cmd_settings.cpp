// ravelctl settings: reads and writes values of the settings store exactly as the programs do.
#include <cstdio>

#include "base/text_util.h"
#include "platform/utility.h"
#include "tools/ravelctl/ravelctl.h"

namespace ravelctl {
namespace {

using ravel::CUtility;

// The kind decides how Get rewrites a stored value and whether Set requires a whole number.
enum class Kind { Switch, Number, Text };

// Values whose readers apply a default; get prints what the programs would read.
struct KnownValue {
    const char* name;
    Kind kind;
    const char* whenMissing;  // null: no default, "not set"
};

// Names not in this table are read and written as raw text and have no default.
constexpr KnownValue kKnown[] = {
    {ravel::reg::kRunAsService, Kind::Switch, "0"},
    {ravel::reg::kIsLog, Kind::Switch, "0"},
    {ravel::reg::kIsAutoDial, Kind::Switch, "0"},
    {ravel::reg::kAutoLogin, Kind::Switch, "0"},
    {ravel::reg::kAutoMinimize, Kind::Switch, "0"},
    {ravel::reg::kAutoVersionCheck, Kind::Switch, "1"},
    {ravel::reg::kMaxLog, Kind::Number, "100"},
    {ravel::reg::kDefaultAutoDial, Kind::Number, "0"},
    {ravel::reg::kDDNSNotAsDefault, Kind::Number, "0"},
    {ravel::reg::kCurVersion, Kind::Text, ravel::kDefaultCurVersion},
    {ravel::reg::kVu, Kind::Number, "0"},
    {ravel::reg::kErp, Kind::Number, "0"},
    {ravel::reg::kWireCodePage, Kind::Text, "GBK"},
};

// A linear search that ignores case. The pointer it returns lets Set write the table's spelling of
// the name instead of the typed one.
const KnownValue* FindKnown(std::string_view name) {
    for (const auto& known : kKnown) {
        if (ravel::EqualsNoCase(known.name, name)) {
            return &known;
        }
    }
    return nullptr;
}

// Accepts an optional leading '-' and then 1 to 10 digits: "-12" passes, while "-", "+5" and
// "12345678901" fail.
bool IsInteger(std::string_view text) {
    if (!text.empty() && text[0] == '-') {
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 10) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

int Get(const std::string& user, const std::string& name) {
    const KnownValue* known = FindKnown(name);
    std::optional<std::string> value = CUtility::GetRegistryValue(user, name);
    if (known != nullptr && value && known->kind == Kind::Switch) {
        value = ravel::AtoI(*value) == 1 ? "1" : "0";  // a switch is on only when its text reads as 1
    } else if (known != nullptr && value && known->kind == Kind::Number) {
        // A stored number is printed again through AtoI, so "042" is printed as "42".
        value = std::to_string(ravel::AtoI(*value));
    }
    // The default applies only when nothing is stored; a stored value always wins.
    if (!value && known != nullptr && known->whenMissing != nullptr) {
        value = known->whenMissing;
    }
    // An unstored name with no default (any name outside the table) prints nothing on stdout and
    // exits 1.
    if (!value) {
        std::fprintf(stderr, "ravelctl: %s is not set\n", name.c_str());
        return 1;
    }
    std::printf("%s\n", value->c_str());
    return 0;
}

int Set(const std::string& user, const std::string& name, const std::string& value) {
    // The length limit is checked before any other check.
    if (value.size() > 255) {
        return BadInput("a value holds at most 255 bytes");
    }
    // A CR or LF in the value or name is refused, and so is '=', '[' or ']' in the name.
    if (value.find_first_of("\r\n") != std::string::npos ||
        name.find_first_of("\r\n=[]") != std::string::npos) {
        return BadInput("names and values are single lines; names hold no '=', '[' or ']'");
    }
    const KnownValue* known = FindKnown(name);
    // Switch and number values must pass IsInteger; text values take any single line.
    if (known != nullptr && known->kind != Kind::Text && !IsInteger(value)) {
        return BadInput(name + " takes a whole number");
    }
    if (known != nullptr && known->kind == Kind::Switch) {
        // Any nonzero whole number turns a switch on: "5" and "-1" store "1", and "0" stores "0".
        const int on = ravel::AtoI(value) != 0 ? 1 : 0;
        // auto-minimize ignores --user and goes through SetAutoMinimize.
        if (ravel::EqualsNoCase(name, ravel::reg::kAutoMinimize)) {
            CUtility::SetAutoMinimize(on);  // always the root key, as the programs write it
            return 0;
        }
        CUtility::SetRegistryValue(user, known->name, on != 0 ? "1" : "0");
        return 0;
    }
    // Text values and unknown names are stored as typed, under the typed name.
    CUtility::SetRegistryValue(user, name, value);
    return 0;
}

}  // namespace

int CmdSettings(Args args) {
    const ParsedArgs parsed = ParseArgs(args, {"--user"});
    if (!parsed.error.empty()) {
        return BadInput(parsed.error);
    }
    const std::string user = parsed.Get("--user");
    // --user is optional, so an empty user passes; a longer name or one with a backslash exits 2.
    if (user.size() > 30 || user.find('\\') != std::string::npos) {
        return BadInput("a user name holds at most 30 bytes and no backslash");
    }
    const auto& words = parsed.words;
    // Only "get NAME" or "set NAME VALUE" is accepted, with exactly that number of words.
    if (words.size() == 2 && words[0] == "get") {
        return Get(user, words[1]);
    }
    if (words.size() == 3 && words[0] == "set") {
        return Set(user, words[1], words[2]);
    }
    return BadInput("usage: ravelctl settings get [--user U] NAME | settings set [--user U] NAME VALUE");
}

}  // namespace ravelctl
