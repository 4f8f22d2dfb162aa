// Whether Qt can open a display here, decided before any Qt object exists (Qt ends the process when its
// platform plugin is missing or its display cannot be opened).
//
//   QT_QPA_PLATFORM set: one of its names (a ';' list, options after ':') must have its plugin in the
//     platforms folder (and xcb must reach $DISPLAY, wayland needs $WAYLAND_DISPLAY); Qt picks it itself.
//   otherwise: xcb when $DISPLAY answers, else wayland when $WAYLAND_DISPLAY is set and its plugin is
//     there; the platform is then given to Qt explicitly.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ravel::window {

struct DisplayChoice {
    bool usable = false;
    std::string platform;  // "-platform" to hand Qt; empty: Qt reads QT_QPA_PLATFORM itself
    std::string why;       // why none is usable
};

struct DisplayProbe {
    std::function<const char*(const char* name)> env;  // getenv
    std::vector<std::string> platformFolders;          // folders holding platform plugins
    std::function<bool(const char* display)> canConnectX;
};

DisplayChoice ChooseDisplay(const DisplayProbe& probe);

// The real probe: the process environment, Qt's plugin folders and an X connection tried and closed.
DisplayProbe SystemDisplayProbe();

// Opens and closes an X connection to display (null: $DISPLAY); true when it worked.
bool CanConnectX(const char* display);

}  // namespace ravel::window
