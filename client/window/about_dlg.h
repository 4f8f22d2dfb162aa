// CAboutDlg (template 100): the name and version line (1051), the picture skin/bitmap11.skn (1063) and the
// link label (1057), whose click goes to the controller as command 1057. Its texts are those the
// controller set for these ids before it asked for the box.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include <QDialog>

#include "client/main_window_view.h"
#include "client/window/window_host.h"

namespace ravel::window {

inline constexpr uint32_t kAboutVersionLine = kCtlAboutVersion;
inline constexpr uint32_t kAboutLink = kCmdAboutLink;
inline constexpr uint32_t kAboutPicture = 1063;

class PLTransLabel;

class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    CAboutDlg(HostLink host, const std::map<uint32_t, QString>& texts, QWidget* parent = nullptr);
    PLTransLabel* Link() const { return link_; }

  private:
    HostLink host_;
    PLTransLabel* link_ = nullptr;
};

}  // namespace ravel::window
