// CSkinDialog: the look of the client's windows. Made once by the module's entry; it reads the style sheet
// skin/TarselFree.qss of the program folder, and every window applies it to itself. A missing or
// unreadable sheet leaves the standard look.
#pragma once

#include <string>

#include <QString>

class QPalette;
class QWidget;

namespace ravel::window {

class CSkinDialog {
  public:
    // Reads <programFolder>/skin/TarselFree.qss.
    explicit CSkinDialog(const std::string& programFolder);
    bool Loaded() const { return !sheet_.isEmpty(); }
    // Gives window the skin (nothing without one, and nothing on a dark desktop: see DarkDesktop).
    void Apply(QWidget* window) const;
    // True when the desktop's colours are dark (window background darker than its text): a dark or a
    // high-contrast theme, which the skin leaves alone.
    static bool DarkDesktop(const QPalette& palette);

    // The skin made by the entry; null until then (and in tests that make none).
    static const CSkinDialog* Current();
    static void SetCurrent(const CSkinDialog* skin);

  private:
    QString sheet_;
};

}  // namespace ravel::window
