// Pictures and input for the screenshot script, on the X display of its environment (no window manager:
// top-level windows are children of the root window). Every wait is bounded by --timeout.
//
//   screen_capture [--timeout MS] shot TARGET OUT.png [--differs PREV.png] [--settle MS]
//       waits for the window, then for its picture to be still (at most --settle, default 3000 ms: a
//       picture that keeps moving, such as a shaded link, is taken as it is then) and saves it as PNG;
//       with --differs, first until the picture is not PREV's. Prints "OUT WIDTHxHEIGHT".
//   screen_capture [--timeout MS] root OUT.png           the whole screen
//   screen_capture [--timeout MS] wait TARGET            until the window is shown
//   screen_capture [--timeout MS] click TARGET X Y       a left click at X,Y of the window (a negative
//                                                        value counts from its right or bottom edge)
//   screen_capture [--timeout MS] key KEYS               keys pressed on the focused window: a name
//                                                        (Escape, Return, Tab, space, Up, Down, Left,
//                                                        Right, Home, End, F1..F12, one character)
//                                                        after modifiers: "Alt+h", "Shift+F10"
//   screen_capture [--timeout MS] type TEXT              TEXT typed on the focused window, one key
//                                                        press and release per character (Shift for
//                                                        the characters that need it); printable
//                                                        ASCII, at most 256 characters
//
// TARGET: role:ROLE (WM_WINDOW_ROLE), title:TEXT (a part of the title) or dialog:ROLE (a window that
// is transient for the window of that role); the topmost shown window that matches.
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <sys/uio.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Geometry {
    xcb_window_t window = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class XDisplay {
  public:
    XDisplay() {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_) == 0) {
            root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        }
    }
    ~XDisplay() { xcb_disconnect(c_); }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool ok() const { return root_ != 0; }

    // The topmost viewable top-level window that matches target.
    std::optional<Geometry> Find(const std::string& target) {
        const size_t colon = target.find(':');
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        const std::string kind = target.substr(0, colon);
        const std::string value = target.substr(colon + 1);
        std::vector<xcb_window_t> windows = Children();
        std::optional<xcb_window_t> owner;
        if (kind == "dialog") {
            for (auto it = windows.rbegin(); it != windows.rend() && !owner; ++it) {
                if (Viewable(*it) && Text(*it, Atom("WM_WINDOW_ROLE"), XCB_ATOM_STRING) == value) {
                    owner = *it;
                }
            }
            if (!owner) {
                return std::nullopt;
            }
        }
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            const xcb_window_t w = *it;
            if (!Viewable(w)) {
                continue;
            }
            bool match = false;
            if (kind == "role") {
                match = Text(w, Atom("WM_WINDOW_ROLE"), XCB_ATOM_STRING) == value;
            } else if (kind == "title") {
                std::string title = Text(w, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"));
                if (title.empty()) {
                    title = Text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
                }
                match = title.find(value) != std::string::npos;
            } else if (kind == "dialog") {
                match = w != *owner && TransientFor(w) == *owner;
            }
            if (match) {
                return Place(w);
            }
        }
        return std::nullopt;
    }

    // A fake input event through the XTEST extension: type 2/3 key press/release (detail the key code),
    // 4/5 button press/release (detail the button), 6 pointer motion to x,y of the root window.
    bool FakeInput(uint8_t type, uint8_t detail, int x = 0, int y = 0) {
        static xcb_extension_t xtest = {"XTEST", 0};
        uint8_t request[36] = {};
        request[4] = type;
        request[5] = detail;
        std::memcpy(request + 12, &root_, 4);
        const auto rx = static_cast<int16_t>(x);
        const auto ry = static_cast<int16_t>(y);
        std::memcpy(request + 24, &rx, 2);
        std::memcpy(request + 26, &ry, 2);
        iovec parts[3] = {};
        parts[2].iov_base = request;
        parts[2].iov_len = sizeof request;
        xcb_protocol_request_t what = {1, &xtest, 2 /* FakeInput */, 1};
        const unsigned sequence = xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &what);
        xcb_generic_error_t* error = xcb_request_check(c_, {sequence});
        const bool ok = error == nullptr;
        std::free(error);
        return ok;
    }

    bool HasXTest() {
        xcb_query_extension_reply_t* reply =
            xcb_query_extension_reply(c_, xcb_query_extension(c_, 5, "XTEST"), nullptr);
        const bool present = reply != nullptr && reply->present != 0;
        std::free(reply);
        return present;
    }

    // The key code that gives keysym without modifiers; 0 when none does. With shifted, a key that gives
    // it with Shift also counts, and *shifted tells which.
    uint8_t KeyCode(uint32_t keysym, bool* shifted = nullptr) {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
            c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<uint8_t>(count)), nullptr);
        if (reply == nullptr) {
            return 0;
        }
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int levels = shifted != nullptr ? std::min<int>(2, reply->keysyms_per_keycode) : 1;
        uint8_t code = 0;
        for (int level = 0; level < levels && code == 0; ++level) {
            for (int k = 0; k < count && code == 0; ++k) {
                if (syms[k * reply->keysyms_per_keycode + level] == keysym) {
                    code = static_cast<uint8_t>(setup->min_keycode + k);
                    if (shifted != nullptr) {
                        *shifted = level == 1;
                    }
                }
            }
        }
        std::free(reply);
        return code;
    }

  private:
    xcb_atom_t Atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    std::vector<xcb_window_t> Children() {
        std::vector<xcb_window_t> windows;
        xcb_query_tree_reply_t* reply = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (reply != nullptr) {
            const xcb_window_t* children = xcb_query_tree_children(reply);
            windows.assign(children, children + xcb_query_tree_children_length(reply));  // bottom to top
            std::free(reply);
        }
        return windows;
    }

    bool Viewable(xcb_window_t w) {
        xcb_get_window_attributes_reply_t* reply =
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        const bool viewable = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return viewable;
    }

    std::string Text(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, type, 0, 1024), nullptr);
        std::string text;
        if (reply != nullptr) {
            text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                        static_cast<size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
        }
        while (!text.empty() && text.back() == '\0') {
            text.pop_back();
        }
        return text;
    }

    xcb_window_t TransientFor(xcb_window_t w) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1), nullptr);
        xcb_window_t owner = 0;
        if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
            std::memcpy(&owner, xcb_get_property_value(reply), 4);
        }
        std::free(reply);
        return owner;
    }

    std::optional<Geometry> Place(xcb_window_t w) {
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        xcb_translate_coordinates_reply_t* at =
            xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
        std::optional<Geometry> place;
        if (geometry != nullptr && at != nullptr) {
            place = Geometry{w, at->dst_x, at->dst_y, geometry->width, geometry->height};
        }
        std::free(geometry);
        std::free(at);
        return place;
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

// The share of pixels that differ between two pictures (1 when their sizes differ).
double Difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull()) {
        return 1;
    }
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    long differ = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            differ += p[col] != q[col] ? 1 : 0;
        }
    }
    return static_cast<double>(differ) / (static_cast<double>(x.width()) * x.height());
}

// The keysym of a key name: a modifier (Alt, Shift, Control), Escape, Return, Tab, space, an arrow (Up,
// Down, Left, Right), Home, End, F1..F12, or one printable character; 0 for none.
uint32_t KeySym(const std::string& name) {
    const std::pair<const char*, uint32_t> names[] = {
        {"Alt", 0xffe9},   {"Shift", 0xffe1}, {"Control", 0xffe3}, {"Escape", 0xff1b}, {"Return", 0xff0d},
        {"Tab", 0xff09},   {"space", 0x20},   {"Up", 0xff52},      {"Down", 0xff54},   {"Left", 0xff51},
        {"Right", 0xff53}, {"Home", 0xff50},  {"End", 0xff57}};
    for (const auto& [text, sym] : names) {
        if (name == text) {
            return sym;
        }
    }
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
        const int n = std::atoi(name.c_str() + 1);
        return n >= 1 && n <= 12 ? 0xffbdU + static_cast<uint32_t>(n) : 0;
    }
    if (name.size() == 1 && name[0] > 0x20 && name[0] < 0x7f) {
        return static_cast<uint32_t>(std::tolower(static_cast<unsigned char>(name[0])));
    }
    return 0;
}

QImage Grab(const Geometry& g) {
    QCoreApplication::processEvents();
    return QGuiApplication::primaryScreen()->grabWindow(0, g.x, g.y, g.width, g.height).toImage();
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "screen_capture: %s\n", why.c_str());
    return 1;
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: screen_capture [--timeout MS] shot TARGET OUT.png [--differs PREV.png] [--settle MS]\n"
        "       screen_capture [--timeout MS] root OUT.png | wait TARGET | click TARGET X Y | key NAME\n"
        "       screen_capture [--timeout MS] type TEXT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto timeout = std::chrono::milliseconds(10000);
    if (args.size() >= 2 && args[0] == "--timeout") {
        timeout = std::chrono::milliseconds(std::clamp(std::atol(args[1].c_str()), 1L, 60000L));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        return Usage();
    }
    const std::string verb = args[0];
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QGuiApplication app(argc, argv);
    XDisplay display;
    if (!display.ok()) {
        return Fail("no X display");
    }
    const auto deadline = Clock::now() + timeout;
    auto waitFor = [&](const std::string& target) {
        std::optional<Geometry> found = display.Find(target);
        while (!found && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            found = display.Find(target);
        }
        return found;
    };

    if (verb == "root" && args.size() == 2) {
        const QImage picture = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        if (!picture.save(QString::fromStdString(args[1]), "PNG")) {
            return Fail("cannot write " + args[1]);
        }
        std::printf("%s %dx%d\n", args[1].c_str(), picture.width(), picture.height());
        return 0;
    }
    if (verb == "wait" && args.size() == 2) {
        return waitFor(args[1]) ? 0 : Fail("no window " + args[1]);
    }
    if (verb == "key" && args.size() == 2) {
        // Modifiers are pressed in order and released in reverse, around the last key.
        std::vector<uint8_t> codes;
        size_t start = 0;
        while (start <= args[1].size()) {
            size_t end = args[1].find('+', start + 1);
            end = end == std::string::npos ? args[1].size() : end;
            const uint32_t keysym = KeySym(args[1].substr(start, end - start));
            const uint8_t code = keysym != 0 ? display.KeyCode(keysym) : 0;
            if (code == 0) {
                return Fail("no key " + args[1].substr(start, end - start));
            }
            codes.push_back(code);
            start = end + 1;
        }
        if (!display.HasXTest()) {
            return Fail("the X server has no XTEST extension");
        }
        bool ok = true;
        for (const uint8_t code : codes) {
            ok = ok && display.FakeInput(2, code);
        }
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
            ok = ok && display.FakeInput(3, *it);
        }
        return ok ? 0 : Fail("key refused");
    }
    if (verb == "type" && args.size() == 2) {
        // Every key is looked up before the first is pressed: a text with a character the keyboard
        // lacks types nothing.
        const std::string& text = args[1];
        if (text.size() > 256) {
            return Fail("more than 256 characters");
        }
        std::vector<std::pair<uint8_t, bool>> keys;
        for (const char c : text) {
            bool shifted = false;
            // Printable ASCII characters are their own keysyms.
            const uint8_t code =
                c >= 0x20 && c < 0x7f ? display.KeyCode(static_cast<uint8_t>(c), &shifted) : 0;
            if (code == 0) {
                return Fail(std::string("no key for '") + c + "'");
            }
            keys.emplace_back(code, shifted);
        }
        const uint8_t shift = display.KeyCode(KeySym("Shift"));
        if (shift == 0) {
            return Fail("no Shift key");
        }
        if (!display.HasXTest()) {
            return Fail("the X server has no XTEST extension");
        }
        bool ok = true;
        for (const auto& [code, shifted] : keys) {
            ok = ok && (!shifted || display.FakeInput(2, shift));
            ok = ok && display.FakeInput(2, code) && display.FakeInput(3, code);
            ok = ok && (!shifted || display.FakeInput(3, shift));
        }
        return ok ? 0 : Fail("key refused");
    }
    if (verb == "click" && args.size() == 4) {
        const std::optional<Geometry> g = waitFor(args[1]);
        if (!g) {
            return Fail("no window " + args[1]);
        }
        if (!display.HasXTest()) {
            return Fail("the X server has no XTEST extension");
        }
        int x = std::atoi(args[2].c_str());
        int y = std::atoi(args[3].c_str());
        x = g->x + (x < 0 ? g->width + x : x);
        y = g->y + (y < 0 ? g->height + y : y);
        const bool ok = display.FakeInput(6, 0, x, y) && display.FakeInput(4, 1) && display.FakeInput(5, 1);
        return ok ? 0 : Fail("click refused");
    }
    if (verb == "shot" && args.size() >= 3) {
        QImage previous;
        auto settle = std::chrono::milliseconds(3000);
        for (size_t i = 3; i + 1 < args.size(); i += 2) {
            if (args[i] == "--differs") {
                previous.load(QString::fromStdString(args[i + 1]));
            } else if (args[i] == "--settle") {
                settle = std::chrono::milliseconds(std::clamp(std::atol(args[i + 1].c_str()), 0L, 30000L));
            } else {
                return Usage();
            }
        }
        if (args.size() % 2 == 0) {
            return Usage();
        }
        std::optional<Geometry> g = waitFor(args[1]);
        if (!g) {
            return Fail("no window " + args[1]);
        }
        QImage picture = Grab(*g);
        // A few changed pixels (a caret, a shaded link) are not a different picture.
        constexpr double kSame = 0.002;
        while (!previous.isNull() && Difference(picture, previous) <= kSame && Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            g = display.Find(args[1]);
            if (g) {
                picture = Grab(*g);
            }
        }
        if (!previous.isNull() && Difference(picture, previous) <= kSame) {
            return Fail("the picture of " + args[1] + " did not change");
        }
        const auto settleEnd = std::min(deadline, Clock::now() + settle);
        for (int still = 0; still < 3 && Clock::now() < settleEnd;) {
            std::this_thread::sleep_for(100ms);
            g = display.Find(args[1]);
            if (!g) {
                return Fail("the window " + args[1] + " went away");
            }
            const QImage next = Grab(*g);
            still = Difference(next, picture) == 0 ? still + 1 : 0;
            picture = next;
        }
        if (!picture.save(QString::fromStdString(args[2]), "PNG")) {
            return Fail("cannot write " + args[2]);
        }
        std::printf("%s %dx%d\n", args[2].c_str(), picture.width(), picture.height());
        return 0;
    }
    return Usage();
}
