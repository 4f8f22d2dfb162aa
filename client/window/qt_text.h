// Texts between the controller (UTF-8 in std::string) and Qt's widgets.
#pragma once

#include <QString>
#include <string_view>

namespace ravel::window {

// A controller's UTF-8 text as a QString.
inline QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A caption without its mnemonic marks ("&", as in Qt): the text that names the control.
inline QString Plain(QString text) {
    return text.remove('&');
}

}  // namespace ravel::window
