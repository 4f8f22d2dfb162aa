// Calls the update module's entries through the binding and prints their results, for the module tests.
#include <cstdio>

#include "platform/modules.h"

int main() {
    const auto start = ravel::update::StartAutoUpdateExe("SOFTWARE\\pelorin\\ravel");
    const auto applet = ravel::update::RunAuApplet();
    const auto run = ravel::update::DoAutoUpdate("app", "SOFTWARE\\pelorin\\ravel");
    std::printf("%d %d %d %d\n", ravel::update::IsModuleGenuine() ? 1 : 0, start.value_or(-1),
                applet.value_or(-1), run.value_or(-1));
    return 0;
}
