// The shipped Language.ini: well-formed UTF-8 INI text with every section the programs read, no key given
// twice, web links only to reserved test hosts, and the texts that matter reading back exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_util.h"
#include "platform/language.h"
#include "platform/linux/files.h"
#include "platform/linux/ini_file.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

const std::string kSourceFile = RAVEL_TEST_SOURCE_DIR "/resources/Language.ini";

// True when text is well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<uint8_t>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        uint32_t min = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + extra >= text.size()) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<uint8_t>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The host of an "http://" or "https://" address, or empty for other texts.
std::string HostOf(std::string_view value) {
    const size_t scheme = value.find("://");
    if (scheme == std::string_view::npos) {
        return {};
    }
    std::string_view rest = value.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/:?#"));
    return Lower(rest);
}

TEST(LanguageFileTest, ShippedFileIsWellFormedAndComplete) {
    const auto text = os::ReadWholeFile(kSourceFile);
    ASSERT_TRUE(text) << kSourceFile;
    ASSERT_TRUE(IsValidUtf8(*text));
    EXPECT_NE(text->substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
    EXPECT_EQ(text->find('\r'), std::string::npos) << "LF line endings";
    ASSERT_FALSE(text->empty());
    ASSERT_EQ(text->back(), '\n');

    // Scan the lines ourselves so that what the engine would hide (a second section of the same name, a
    // key given twice, a key before any section, a line it ignores) is caught.
    const IniDocument doc = IniDocument::Parse(*text);
    std::map<std::string, std::set<std::string>> seen;  // lower-case section -> lower-case keys
    std::string section;
    size_t lineNo = 0;
    size_t start = 0;
    while (start < text->size()) {
        const size_t end = text->find('\n', start);
        const std::string_view line(text->data() + start, end - start);
        start = end + 1;
        ++lineNo;
        const std::string_view trimmed = TrimSpaces(line);
        if (trimmed.empty() || trimmed.front() == ';') {
            continue;
        }
        if (trimmed.front() == '[') {
            ASSERT_EQ(trimmed.back(), ']') << "line " << lineNo;
            section = std::string(trimmed.substr(1, trimmed.size() - 2));
            EXPECT_TRUE(seen.emplace(Lower(section), std::set<std::string>{}).second)
                << "section [" << section << "] given twice, line " << lineNo;
            continue;
        }
        const size_t eq = trimmed.find('=');
        ASSERT_NE(eq, std::string_view::npos) << "line " << lineNo << " is neither a key nor a comment";
        ASSERT_FALSE(section.empty()) << "key before any section, line " << lineNo;
        const std::string key(TrimSpaces(trimmed.substr(0, eq)));
        ASSERT_FALSE(key.empty()) << "line " << lineNo;
        EXPECT_TRUE(seen[Lower(section)].insert(Lower(key)).second)
            << "[" << section << "] " << key << " given twice, line " << lineNo;

        // The engine reads back what the line says, and every web address stays on a reserved host.
        std::string_view value = TrimSpaces(trimmed.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        EXPECT_EQ(doc.Get(section, key), std::string(value)) << "[" << section << "] " << key;
        const std::string host = HostOf(value);
        if (!host.empty()) {
            EXPECT_TRUE(host == "example.invalid" || host.ends_with(".example.invalid"))
                << "[" << section << "] " << key << " links to " << host;
        }
    }

    for (const char* required :
         {"Registry", "KERNEL", "LoadStringini", "MainDlg", "AboutDlg", "OTHER", "main_menu", "Menu",
          "LogDlg", "ChangePassword", "MessageTipDlg", "139", "MainURL", "URL"}) {
        EXPECT_TRUE(doc.HasSection(required)) << required;
        EXPECT_FALSE(doc.Keys(required).empty()) << required;
    }
}

class ShippedLanguageTextTest : public test::IsolatedTest {};

// Read through the programs' own path (the staging folder is the program folder here), with the buffer
// sizes the windows use, and with the byte limit of the field each text is copied into.
TEST_F(ShippedLanguageTextTest, ImportantTextsReadBackExactly) {
    const struct {
        const char* section;
        const char* key;
        const char* expected;
        size_t bufChars;
        size_t maxBytes;  // the field the text ends up in (terminator excluded)
    } cases[] = {
        {"Registry", "RegistryPath", "SOFTWARE\\pelorin\\ravel", 512, 511},
        {"KERNEL", "StunClientReg", "SOFTWARE\\pelorin\\quillet\\Server\\VpnClient", 1024, 1023},
        {"LoadStringini", "IDS_APP_NAM", "动态域名客户端", 512, 511},
        {"LoadStringini", "IDS_SUCCESS_CONN", "连接正常", 1024, 29},  // compared by the status refresh
        {"MainDlg", "Text7", "当前用户: ", 1024, 1023},               // the trailing blank survives
        {"MainDlg", "Text6", "公网IP: ", 1024, 1023},
        {"MainDlg", "Text14", "密  码：", 1024, 1023},
        {"MainDlg", "Text17", "<未登录>", 1024, 29},
        {"MainDlg", "Text18", "<未连接>", 1024, 29},
        {"Menu", "Menu9", "选  项", 256, 255},
        {"Menu", "Menu_hide", "", 256, 255},  // the link items stay
        {"ChangePassword", "OK", "确 定(&O)", 256, 255},
        {"MessageTipDlg", "Text5", "没有可用用户名，请登录成功后再尝试！", 1024, 1023},
        {"OTHER", "LoginFirst", "登录成功后才可修改密码！", 1024, 1023},
        {"MainURL", "ShowRegisterButton", "Yes", 1024, 1023},
    };
    for (const auto& c : cases) {
        const std::string got = LoadLanguageText(c.section, c.key, "<missing>", c.bufChars);
        EXPECT_EQ(got, c.expected) << "[" << c.section << "] " << c.key;
        EXPECT_LE(got.size(), c.maxBytes) << "[" << c.section << "] " << c.key;
    }

    // Texts copied into fixed fields: status lines (30 bytes), the account kind (60), messages (128).
    const struct {
        std::vector<const char*> keys;
        size_t maxBytes;
    } limits[] = {
        {{"IDS_SUCCESS_CONN", "IDS_NOT_CONN", "IDS_LAN_CONN", "IDS_DIRECT_CONN", "IDS_STRING_NOT_LOGIN",
          "IDS_STRING_NOTHING"},
         29},
        {{"IDS_FREEUSER", "IDS_VIPUSER", "IDS_PERSONALUSER", "IDS_ENTERPRISEUSER", "IDS_NATUSER",
          "IDS_NATNOCLIENT", "IDS_NATYUNCLIENT"},
         59},
        {{"IDS_glMsgNetworkErr", "IDS_glMsgNetworkInitErr", "IDS_glMsgUserPasswdErr", "IDS_glMsgUserLogout",
          "IDS_glMsgUserLogin", "IDS_glMsgCreatDir", "IDS_glMsgErrFileReadFromNetwork",
          "IDS_glMsgDomainExpired", "IDS_glMsgCheckEslAccount", "IDS_glErrItem_00", "IDS_glErrItem_01",
          "IDS_glErrItem_02", "IDS_glErrItem_03", "IDS_glErrItem_04", "IDS_glErrItem_99"},
         127},
    };
    for (const auto& limit : limits) {
        for (const char* key : limit.keys) {
            const auto value = os::IniRead(LanguageFilePath(), "LoadStringini", key);
            ASSERT_TRUE(value) << key;
            EXPECT_FALSE(value->empty()) << key;
            EXPECT_LE(value->size(), limit.maxBytes) << key;
        }
    }
}

}  // namespace
}  // namespace ravel
