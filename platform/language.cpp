// Texts from Language.ini.
#include "platform/language.h"

#include "base/text_util.h"
#include "platform/linux/ini_file.h"
#include "platform/linux/paths.h"

namespace ravel {

std::string LanguageFilePath() {
    return os::ProgramDir() + "/Language.ini";
}

std::string LoadLanguageText(std::string_view section, std::string_view key, std::string_view def,
                             size_t bufChars) {
    // A zero size returns early, because bufChars - 1 would otherwise wrap to the largest size_t.
    if (bufChars == 0) {
        return {};
    }
    const auto value = os::IniRead(LanguageFilePath(), section, key);
    // A found value is used even when it is empty. Either text is cut to bufChars - 1 bytes.
    return std::string(CutUtf8(value ? std::string_view(*value) : def, bufChars - 1));
}

}  // namespace ravel
