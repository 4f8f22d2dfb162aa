// Logs a few lines through the binding and prints the module numbers, for the log library tests.
#include <cstdio>

#include "platform/log.h"

int main(int argc, char** argv) {
    const char* password = argc > 1 ? argv[1] : "s3cret-pass";
    ravel::log::AddSecret(password);
    RAVEL_LOG(DDNSApi, 3, "CDDNSServerApi\tLogin\turl[http://h/client_login.php?user=alice&pwd=%s&x=1]\n",
              "plainpwd");
    RAVEL_LOG(CUser, 3, "CUser::Login password[%s] user[%s]\n", password, "alice");
    RAVEL_LOG(Ravel, 5, "Ravel\tdetail line\n");
    std::printf("%u %u %u\n", ravel::log::ModuleNumber(ravel::log::Module::DDNSApi),
                ravel::log::ModuleNumber(ravel::log::Module::CUser),
                ravel::log::ModuleNumber(ravel::log::Module::Ravel));
    return 0;
}
