// The web links of the main window and the tray menu: which page or file each command opens, and the one
// way they are opened. Pages come from section "URL" of Language.ini, from fixed paths on the service's
// web host, and the help file is a page beside the program.
//
// Pages that the service shows to a signed-in user are opened without credentials: a browser takes its
// address on a command line every local user can read, so neither a password nor anything derived from it
// goes into an address; the page asks the user to sign in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ravel {

class IMainWindowView;

// The help page in the program folder.
inline constexpr const char* kHelpFileName = "pelorin.html";

struct WebTarget {
    enum class Kind { None, Url, File };
    Kind kind = Kind::None;
    std::string text;  // the address, or the file's path
};

class CWebLinks {
  public:
    explicit CWebLinks(std::string programFolder);

    // True for the commands that open a page or the help file.
    static bool Handles(uint32_t id);
    // What id opens (read anew: Language.ini, the web host setting, the edition); none for other ids.
    WebTarget Target(uint32_t id) const;
    // Opens id's target: an http or https address through view.OpenUrl, the help file through view.OpenFile
    // when it is a regular file. A missing, empty or other target opens nothing and writes one log line.
    // True when something was handed to the view.
    bool Open(uint32_t id, IMainWindowView& view) const;

  private:
    std::string programFolder_;
};

}  // namespace ravel
