// pelorinDDNS: the client program, one process per account.
#include "client/app.h"
#include "platform/linux/heap.h"

int main(int argc, char** argv) {
    // A client's few threads are mostly idle: two allocator arenas keep what they free instead of one each.
    (void)ravel::os::LimitMallocArenas(2);
    ravel::CTarselFreeApp app;
    return app.Main(argc, argv);
}
