// The interactive client program with its window, on a private desktop (Xvfb, a session bus, the fake tray
// host) against refsvc on loopback:
//
//   window_bench idle [--seconds S] [--warmup W] [--account A]
//       a client with its window hidden (in the tray) and then a silent client of the same account, one
//       after the other (a second login would end the first one's session): each one's resident memory,
//       CPU time and wakeups (voluntary context switches of all its threads) per minute over S seconds
//       (default 60) after W seconds (default 15) for its login and first submission, and the wakeups of
//       each thread
//   window_bench click [--runs N] [--account A]
//       the tray icon's Activate (a call on the session bus) -> the window shown on the X server; the
//       window is closed (to the tray) between runs; median over N runs (default 10)
//   window_bench start [--runs N] [--account A]
//       the program started -> its tray icon registered with the tray host; median over N runs (default 10)
//
// Run it inside scripts/in-netns.sh (nothing leaves loopback); it needs Xvfb and dbus-daemon. The default
// account is enterprise1.
#include <systemd/sd-bus.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.h"
#include "platform/linux/paths.h"
#include "platform/utility.h"
#include "tests/support/desktop_session.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/service_hosts.h"
#include "tests/support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ravel::test::ChildProcess;

// Find compares the whole WM_WINDOW_ROLE value of a top-level window against this text.
constexpr const char* kMainWindowRole = "TarselFree";

// For an even count this takes the upper of the two middle values: with 10 values it returns the
// sixth smallest.
double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Text that is not a number parses as 0 and is then clamped to low. For example, "--runs abc"
// gives 1 and "--runs 999" gives 50.
int ToInt(const char* text, int low, int high) {
    return static_cast<int>(
        std::clamp(std::strtol(text, nullptr, 10), static_cast<long>(low), static_cast<long>(high)));
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The client's main window on the X server: found by its role, shown or not.
class MainWindowWatch {
  public:
    explicit MainWindowWatch(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        // On a failed connection root_ stays 0, so ok() reports false and no atom is interned.
        if (xcb_connection_has_error(c_) == 0) {
            root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
            role_ = Atom("WM_WINDOW_ROLE");
            protocols_ = Atom("WM_PROTOCOLS");
            deleteWindow_ = Atom("WM_DELETE_WINDOW");
        }
    }
    ~MainWindowWatch() { xcb_disconnect(c_); }
    MainWindowWatch(const MainWindowWatch&) = delete;
    MainWindowWatch& operator=(const MainWindowWatch&) = delete;

    // A root window is never 0, so a nonzero root_ means the connection and its setup worked.
    bool ok() const { return root_ != 0; }

    // The main window (shown or not); 0 when it does not exist yet.
    xcb_window_t Find() {
        // Only direct children of the root are searched, and the first one whose role matches
        // wins.
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        xcb_window_t found = 0;
        if (tree != nullptr) {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree) && found == 0; ++i) {
                // The request asks for a STRING-typed value at offset 0 with length 64 in 32-bit
                // units, so at most 256 bytes are read. A role of any other type comes back empty
                // and does not match.
                xcb_get_property_reply_t* role = xcb_get_property_reply(
                    c_, xcb_get_property(c_, 0, children[i], role_, XCB_ATOM_STRING, 0, 64), nullptr);
                // A null reply, for example from a child destroyed between the tree query and this
                // request, counts as no match.
                if (role != nullptr &&
                    std::string(static_cast<const char*>(xcb_get_property_value(role)),
                                static_cast<size_t>(xcb_get_property_value_length(role))) ==
                        kMainWindowRole) {
                    found = children[i];
                }
                std::free(role);
            }
            std::free(tree);
        }
        return found;
    }

    // Viewable means the window and all its ancestors are mapped. A failed reply, such as for a
    // destroyed window, counts as not shown.
    bool Shown(xcb_window_t w) {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        const bool shown = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return shown;
    }

    // Asks the window to close, as a window manager's close button does (the client hides it to the tray).
    void Close(xcb_window_t w) {
        // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, in the 32-bit format that
        // protocol uses.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w;
        event.type = protocols_;
        event.data.data32[0] = deleteWindow_;
        event.data.data32[1] = XCB_CURRENT_TIME;
        // Propagate 0 with an empty event mask delivers the message to the client that created the
        // window. The flush sends it at once instead of leaving it in the request buffer.
        xcb_send_event(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(c_);
    }

  private:
    xcb_atom_t Atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        // only_if_exists 0 creates the atom when the server lacks it. A failed reply yields
        // XCB_ATOM_NONE.
        const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t role_ = 0;
    xcb_atom_t protocols_ = 0;
    xcb_atom_t deleteWindow_ = 0;
};

// A connection to the private session bus for the tray item's Activate.
class Bus {
  public:
    // set_bus_client makes the connection register on the bus as a client before any call.
    explicit Bus(const std::string& address) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
            // When any step fails, the partly set-up bus is released and bus_ becomes null, so
            // ok() reports false.
            bus_ = sd_bus_flush_close_unref(bus_);
        }
    }
    ~Bus() { sd_bus_flush_close_unref(bus_); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    bool ok() const { return bus_ != nullptr; }

    bool Activate(const std::string& service, const std::string& path) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // Calls the tray item's Activate with two 32-bit integers, the position arguments of that
        // interface, and waits for the reply. It returns true only for a successful reply; the
        // error and the reply are freed either way.
        const int r = sd_bus_call_method(bus_, service.c_str(), path.c_str(), "org.kde.StatusNotifierItem",
                                         "Activate", &error, &reply, "ii", 400, 590);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return r >= 0;
    }

  private:
    sd_bus* bus_ = nullptr;
};

// The private desktop, the service on loopback and the account's settings.
struct Setup {
    // The members are built in this order and destroyed in reverse, so the service and the tray
    // host end before the session bus and the X server.
    ravel::test::XvfbServer x;
    ravel::test::SessionBus bus;
    std::optional<ravel::test::FakeTrayHost> tray;
    std::optional<ravel::test::RefSvcProcess> service;
    std::string error;

    explicit Setup(const std::string& account) {
        if (!x.ok() || !bus.ok()) {
            // Reports the X server's error when both failed.
            error = x.ok() ? bus.error() : x.error();
            return;
        }
        tray.emplace(FAKE_TRAY_HOST, bus.address());
        if (!tray->ok()) {
            error = tray->error();
            return;
        }
        // Two distinct loopback addresses become the service's two API addresses, and the service
        // host names are pointed at them below.
        const std::string api1 = ravel::test::LoopbackAddress(10);
        const std::string api2 = ravel::test::LoopbackAddress(20);
        service.emplace(ravel::test::RefSvcProcess::Options{{api1, api2}, {}, {}, {}});
        if (!service->ok()) {
            error = service->error();
            return;
        }
        (void)service->Control("POST", "/echo", R"({"address": "203.0.113.10"})");
        ravel::test::PointServiceHostsAt(api1, api2);
        std::string out;
        // The account is saved through ravelctl. The password written to its standard input is the
        // account name followed by "pass" and a newline.
        if (ravel::test::RunCommand({ravel::test::StageDir() + "/ravelctl", "profile", "add", "--user",
                                     account, "--password-stdin"},
                                    &out, {}, account + "pass\n") != 0) {
            error = "cannot save the account: " + out;
        }
    }

    // Starts the client program; interactive ones see the desktop.
    bool StartClient(ChildProcess& client, const std::string& account, bool silent, const std::string& log) {
        // The account is the client's only argument; "-silent" follows it for the silent client.
        std::vector<std::string> argv{ravel::test::StageDir() + "/pelorinDDNS", account};
        if (silent) {
            argv.emplace_back("-silent");
        }
        // The environment points the client at the private display and session bus and selects
        // Qt's X platform. The client's output goes to log.
        return client.Start(
            argv,
            {"DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "QT_QPA_PLATFORM=xcb"},
            -1, log);
    }
};

// rssKiB is one sample taken at the end of the measured span. The other figures are rates per
// minute over that span.
struct Figures {
    long rssKiB = 0;
    double cpuMsPerMin = 0;
    double wakeupsPerMin = 0;
    // Keyed by thread name, so threads that share a name are summed.
    std::map<std::string, double> threadWakeupsPerMin;  // by thread name
};

// Each thread's name and voluntary context switches, by thread id.
std::map<std::string, std::pair<std::string, long>> ThreadSwitches(pid_t pid) {
    std::map<std::string, std::pair<std::string, long>> threads;
    std::error_code error;
    // The error code keeps a vanished process from throwing; its map is then empty.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "status");
        std::string name;
        long switches = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("Name:")) {
                // Takes the text after the five characters of "Name:", with leading blanks and
                // tabs skipped.
                name = line.substr(line.find_first_not_of(" \t", 5));
            } else if (line.starts_with("voluntary_ctxt_switches:")) {
                // 24 is the length of "voluntary_ctxt_switches:"; strtol skips the blanks after
                // it.
                switches = std::strtol(line.c_str() + 24, nullptr, 10);
            }
        }
        // Keyed by thread id, the task folder's name. An unreadable status file records an empty
        // name and 0 switches.
        threads[task.path().filename().string()] = {name, switches};
    }
    return threads;
}

Figures Idle(pid_t pid, int warmup, int seconds) {
    // The warm-up is not counted: all baselines are taken after it.
    std::this_thread::sleep_for(std::chrono::seconds(warmup));
    const long cpu0 = ravel::bench::CpuMs(pid);
    const long switches0 = ravel::bench::VoluntarySwitches(pid);
    const auto threads0 = ThreadSwitches(pid);
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The rates use the measured time, not seconds, so oversleeping does not inflate them. For
    // example, 60 s gives 1.0 minute, and 120 switches then count as 120 per minute.
    const double minutes = std::chrono::duration<double>(Clock::now() - from).count() / 60.0;
    Figures f;
    f.rssKiB = ravel::bench::RssKiB(pid);
    f.cpuMsPerMin = static_cast<double>(ravel::bench::CpuMs(pid) - cpu0) / minutes;
    f.wakeupsPerMin = static_cast<double>(ravel::bench::VoluntarySwitches(pid) - switches0) / minutes;
    for (const auto& [tid, thread] : ThreadSwitches(pid)) {
        const auto before = threads0.find(tid);
        // A thread started during the span has no baseline, so its whole count is charged to the
        // span. Threads that ended during the span are left out.
        const long since = thread.second - (before != threads0.end() ? before->second.second : 0);
        f.threadWakeupsPerMin[thread.first] += static_cast<double>(since) / minutes;
    }
    return f;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: window_bench idle [--seconds S] [--warmup W] [--account A] | click [--runs N] "
                 "[--account A] | start [--runs N] [--account A]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string mode = argv[1];
    std::string account = "enterprise1";
    int runs = 10;
    int seconds = 60;
    int warmup = 15;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag given last, without its value, falls through to the usage message.
        const bool hasValue = i + 1 < argc;
        if (arg == "--account" && hasValue) {
            account = argv[++i];
        } else if (arg == "--runs" && hasValue) {
            runs = ToInt(argv[++i], 1, 50);
        } else if (arg == "--seconds" && hasValue) {
            seconds = ToInt(argv[++i], 5, 600);
        } else if (arg == "--warmup" && hasValue) {
            warmup = ToInt(argv[++i], 1, 120);
        } else {
            return Usage();
        }
    }
    if (mode != "idle" && mode != "click" && mode != "start") {
        return Usage();
    }
    if (!ravel::test::XvfbServer::Available()) {
        std::fprintf(stderr, "window_bench: Xvfb is not installed\n");
        return 2;
    }
    const std::string state = ravel::test::MakeTempDir("window-bench");
    std::filesystem::create_directories(state + "/home");
    setenv("RAVEL_STATE_DIR", state.c_str(), 1);
    // The bench's process id goes into the shared-memory prefix, so two benches running at once
    // use different names.
    setenv("RAVEL_SHM_PREFIX", ("ravelwbench" + std::to_string(getpid()) + "_").c_str(), 1);
    setenv("RAVEL_SESSION_ID", "77", 1);
    setenv("RAVEL_SERVICE_MANAGER", "file", 1);
    // HOME and the configuration folder lie inside the temporary state folder, so files the client
    // keeps there stay out of the real home.
    setenv("HOME", (state + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (state + "/home/.config").c_str(), 1);
    // Program files are looked up in the stage folder.
    ravel::os::SetProgramDirOverride(ravel::test::StageDir());
    Setup setup(account);
    if (!setup.error.empty()) {
        std::fprintf(stderr, "window_bench: %s\n", setup.error.c_str());
        return 1;
    }
    ravel::test::RecordingXdgOpen opener;  // nothing the client opens leaves the bench
    std::printf("account %s, %s\n", account.c_str(), mode.c_str());

    if (mode == "idle") {
        Figures figures[2];
        // Index 0 is the client with its window hidden and index 1 the silent one. Each client is
        // stopped before the next one starts.
        for (const bool silent : {false, true}) {
            ChildProcess client;
            if (!setup.StartClient(client, account, silent, state + "/client.out")) {
                std::fprintf(stderr, "window_bench: cannot start the client\n");
                return 1;
            }
            // Only the interactive client registers a tray icon. The silent one is measured from
            // its start after the warm-up alone.
            if (!silent && setup.tray->WaitEvent("registered ").empty()) {
                std::fprintf(stderr, "window_bench: the client's tray icon did not register\n");
                return 1;
            }
            figures[silent ? 1 : 0] = Idle(client.pid(), warmup, seconds);
            // A client that ended has no meaningful figures, so the bench fails instead of
            // printing them.
            if (!client.Running()) {
                std::fprintf(stderr, "window_bench: the client ended during the measurement\n");
                return 1;
            }
            client.Stop();
        }
        std::printf("idle over %d s after %d s (per minute):\n", seconds, warmup);
        std::printf("  %-28s %10s %14s %14s\n", "", "RSS KiB", "CPU ms/min", "wakeups/min");
        const char* names[] = {"window hidden in the tray", "silent"};
        for (int i = 0; i < 2; ++i) {
            std::printf("  %-28s %10ld %14.1f %14.1f\n", names[i], figures[i].rssKiB, figures[i].cpuMsPerMin,
                        figures[i].wakeupsPerMin);
        }
        for (int i = 0; i < 2; ++i) {
            std::printf("wakeups per minute by thread, %s:\n", names[i]);
            for (const auto& [name, perMinute] : figures[i].threadWakeupsPerMin) {
                // Threads below 0.5 wakeups per minute are left out of the list.
                if (perMinute >= 0.5) {
                    std::printf("  %-28s %8.1f\n", name.c_str(), perMinute);
                }
            }
        }
        return 0;
    }

    if (mode == "start") {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            ChildProcess client;
            // The clock starts before the process is started, so the time includes starting it.
            const auto at = Clock::now();
            if (!setup.StartClient(client, account, false, state + "/client.out")) {
                std::fprintf(stderr, "window_bench: cannot start the client\n");
                return 1;
            }
            // The host's events file is looked at every 10 ms.
            if (setup.tray->WaitEvent("registered ", static_cast<size_t>(i), 20s).empty()) {
                std::fprintf(stderr, "window_bench: run %d: no tray icon within 20 s\n", i);
                return 1;
            }
            // Only runs whose icon registered are timed; any failure has already ended the bench
            // with 1.
            times.push_back(Ms(Clock::now() - at));
            std::printf("run %d: start -> tray icon registered %.0f ms\n", i, times.back());
            client.Stop();
        }
        std::printf("start -> tray icon registered: median %.0f ms over %zu runs\n", Median(times),
                    times.size());
        return 0;
    }

    // click
    ChildProcess client;
    if (!setup.StartClient(client, account, false, state + "/client.out")) {
        std::fprintf(stderr, "window_bench: cannot start the client\n");
        return 1;
    }
    // The event text is "registered ", then the bus name, a blank and the object path; 11 is the
    // length of "registered ". For example, "registered :1.5 /item" gives the service ":1.5" and
    // the path "/item".
    const std::string registered = setup.tray->WaitEvent("registered ");
    // On an empty text, find returns npos; the next check rejects both cases.
    const size_t blank = registered.find(' ', 11);
    if (registered.empty() || blank == std::string::npos) {
        std::fprintf(stderr, "window_bench: the client's tray icon did not register\n");
        return 1;
    }
    const std::string service = registered.substr(11, blank - 11);
    const std::string path = registered.substr(blank + 1);
    MainWindowWatch windows(setup.x.display());
    Bus bus(setup.bus.address());
    if (!windows.ok() || !bus.ok()) {
        std::fprintf(stderr, "window_bench: no X display or no session bus\n");
        return 1;
    }
    std::this_thread::sleep_for(3s);  // the login's first drawing is done
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto at = Clock::now();
        if (!bus.Activate(service, path)) {
            std::fprintf(stderr, "window_bench: run %d: Activate failed\n", i);
            return 1;
        }
        xcb_window_t w = 0;
        // Polls every 0.5 ms until the window exists and is viewable, giving up 10 s after the
        // Activate call.
        while ((w == 0 || !windows.Shown(w)) && Clock::now() - at < 10s) {
            // Once the window is found, its id is kept and only its map state is checked.
            w = w != 0 ? w : windows.Find();
            std::this_thread::sleep_for(500us);
        }
        if (w == 0 || !windows.Shown(w)) {
            std::fprintf(stderr, "window_bench: run %d: the window was not shown within 10 s\n", i);
            return 1;
        }
        times.push_back(Ms(Clock::now() - at));
        std::printf("run %d: tray click -> window shown %.1f ms\n", i, times.back());
        // The close is waited for separately and is not part of the timed figure.
        windows.Close(w);
        const auto closing = Clock::now();
        // Polls every 1 ms for up to 10 s until the window is no longer viewable.
        while (windows.Shown(w) && Clock::now() - closing < 10s) {
            std::this_thread::sleep_for(1ms);
        }
        if (windows.Shown(w)) {
            std::fprintf(stderr, "window_bench: run %d: the window did not go to the tray when closed\n", i);
            return 1;
        }
        // The window stays hidden for 300 ms before the next run's Activate.
        std::this_thread::sleep_for(300ms);
    }
    // Every failed run has already returned 1, so this median covers all runs.
    std::printf("tray click -> window shown: median %.1f ms over %zu runs\n", Median(times), times.size());
    return 0;
}
