// pelorinDDNS: the client program, one process per account.
#include "client/app.h"

int main(int argc, char** argv) {
    ravel::CTarselFreeApp app;
    return app.Main(argc, argv);
}
