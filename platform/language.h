// User-visible texts and a few switches from Language.ini in the program folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravel {

// ProgramDir() + "/Language.ini".
std::string LanguageFilePath();

// The text of key in section of Language.ini, or def when the file, section or key is missing; cut like
// a read into a buffer of bufChars bytes (bufChars - 1 bytes of text, on a UTF-8 character boundary).
// Read anew at every call. Any thread.
std::string LoadLanguageText(std::string_view section, std::string_view key, std::string_view def,
                             size_t bufChars = 1024);

}  // namespace ravel
