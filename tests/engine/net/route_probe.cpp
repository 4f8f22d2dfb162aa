// Runs the adapter binding as a client process would, inside the network namespace NS (entered first), for
// the route tests:
//   route_probe NS login USER ANSWER SERVER...  bind, keep only ANSWER's route, print the routes, exit
//   normally route_probe NS hold USER SERVER...          bind, print "ready", then wait (at most 60 s) to be
//   killed route_probe NS start                        remove the routes of clients that ended, print how
//   many
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/net/adapter_binding.h"
#include "engine/net/current_server.h"
#include "platform/linux/netlink_routes.h"

namespace {

void PrintOurRoutes() {
    std::vector<ravel::os::RouteEntry> routes;
    ravel::os::ListRoutes(routes);
    for (const auto& r : routes) {
        if (r.protocol == ravel::os::kRavelRouteProtocol) {
            std::printf("route %s/%d dev %d via %s metric %u\n", r.destination.c_str(), r.prefixLength,
                        r.interfaceIndex, r.gateway.c_str(), r.metric);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The whole process enters the namespace while it has one thread.
    const int fd =
        argc >= 2 ? open((std::string("/run/netns/") + argv[1]).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "route_probe: cannot enter the namespace\n");
        return 2;
    }
    close(fd);
    --argc;
    ++argv;
    if (argc >= 2 && std::strcmp(argv[1], "start") == 0) {
        std::printf("removed %d\n", ravel::RemoveRoutesOfEndedClients());
        return 0;
    }
    const bool login = argc >= 5 && std::strcmp(argv[1], "login") == 0;
    const bool hold = argc >= 4 && std::strcmp(argv[1], "hold") == 0;
    if (!login && !hold) {
        std::fprintf(
            stderr,
            "usage: route_probe NS login USER ANSWER SERVER... | NS hold USER SERVER... | NS start\n");
        return 2;
    }
    const std::string user = argv[2];
    std::vector<std::string> servers(argv + (login ? 4 : 3), argv + argc);
    ravel::AdapterCache cache;
    ravel::RemoveAdaptorBindedAddress(cache, servers, user);
    ravel::BindServersToAdaptor(cache, user, servers);
    if (hold) {
        std::printf("ready\n");
        std::fflush(stdout);
        for (int i = 0; i < 600; ++i) {
            usleep(100 * 1000);
        }
        return 0;
    }
    const std::string answer = argv[3];
    ravel::m_CurSvrIpAndAdaptor.SetServerIp(answer);
    ravel::RemoveOtherServerRoutes(servers, answer);
    for (const auto& s : servers) {
        std::printf("server %s\n", s.c_str());
    }
    PrintOurRoutes();
    return 0;  // the answering server's route goes at exit
}
