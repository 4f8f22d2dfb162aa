// Refill time of the domain tree on the offscreen platform: 10 zones of 20 hosts, first fill, refills with
// nothing changed, with every address changed, and with the groups reordered. Prints milliseconds per refill.
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/window/tree_list.h"

namespace {

// Builds 10 groups of 20 hosts. Only the third address octet depends on round, as round % 250, so
// rounds 0 and 250 give the same addresses. With reorder the zones are reversed: g = 0 yields
// zone9 and g = 9 yields zone0.
ravel::DomainTreeModel Model(int round, bool reorder) {
    ravel::DomainTreeModel model;
    model.useDdnsText = "use DDNS";
    model.notLocalText = "not this machine";
    for (int g = 0; g < 10; ++g) {
        const int zone = reorder ? 9 - g : g;
        ravel::TreeGroup group;
        group.zone = "zone" + std::to_string(zone) + ".example.com";
        group.text = group.zone + "    [ 2026-01-01  --  2027-01-01 ]";
        for (int h = 0; h < 20; ++h) {
            // Each host gets its name, its zone, the address 10.zone.(round % 250).h and two
            // flags. The first flag is set for even h and the second for h divisible by 3, so
            // host0 and host6 have both.
            group.hosts.push_back(
                {"host" + std::to_string(h), group.zone,
                 "10." + std::to_string(zone) + "." + std::to_string(round % 250) + "." + std::to_string(h),
                 h % 2 == 0, h % 3 == 0});
        }
        model.groups.push_back(std::move(group));
    }
    return model;
}

template <typename F>
double Milliseconds(int runs, F&& run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        run(i);
        // Pending events are handled inside the timed loop, so the time counts whatever the refill
        // queued as well as the call itself.
        QCoreApplication::processEvents();
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    // This is a mean, not a median: the total time divided by runs.
    return took.count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
    // The last argument 0 keeps a platform already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    constexpr int kRuns = 200;
    double first = 0;
    {
        ravel::window::CTreeListCtrl tree;
        tree.resize(700, 400);
        tree.show();
        // The first fill is timed once on an empty tree. Every later call refills a tree that
        // already holds the same 200 hosts.
        first = Milliseconds(1, [&](int) { tree.Refill(Model(0, false)); });
        const double same = Milliseconds(kRuns, [&](int) { tree.Refill(Model(0, false)); });
        // i + 1 makes every run's addresses differ from the previous run's, and from round 0 of
        // the first fill.
        const double changed = Milliseconds(kRuns, [&](int i) { tree.Refill(Model(i + 1, false)); });
        // The order flips on every run, so each refill sees the groups in the opposite order to
        // the one before.
        const double reordered = Milliseconds(kRuns, [&](int i) { tree.Refill(Model(0, i % 2 == 0)); });
        std::printf("tree refill, 10 zones x 20 hosts (ms per refill, %d runs):\n", kRuns);
        std::printf("  first fill        %.3f\n", first);
        std::printf("  nothing changed   %.3f\n", same);
        std::printf("  addresses changed %.3f\n", changed);
        std::printf("  groups reordered  %.3f\n", reordered);
        // Exits with 1 when any repeated refill averages 10 ms or more; the first fill is not
        // checked.
        return same < 10 && changed < 10 && reordered < 10 ? 0 : 1;
    }
}
