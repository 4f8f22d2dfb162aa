// Logs a few lines through the binding and prints the module numbers, for the log library tests.
#include <cstdio>
#include <string>

#include "platform/log.h"

int main(int argc, char** argv) {
    const char* password = argc > 1 ? argv[1] : "s3cret-pass";
    ravel::log::AddSecret(password);
    RAVEL_LOG(DDNSApi, 3, "CDDNSServerApi\tLogin\turl[http://h/client_login.php?user=alice&pwd=%s&x=1]\n",
              "plainpwd");
    RAVEL_LOG(CUser, 3, "CUser::Login password[%s] user[%s]\n", password, "alice");
    RAVEL_LOG(Ravel, 5, "Ravel\tdetail line\n");
    // A secret across the 4095-byte cut of a line, and a password digest parameter.
    const std::string filler(4088, 'f');
    RAVEL_LOG(CUser, 3, "long[%s%s]\n", filler.c_str(), password);
    RAVEL_LOG(DDNSApi, 3, "url[http://h/x.php?user=alice&PassPhrase=0123456789abcdef&y=2]\n");
    std::printf("%u %u %u\n", ravel::log::ModuleNumber(ravel::log::Module::DDNSApi),
                ravel::log::ModuleNumber(ravel::log::Module::CUser),
                ravel::log::ModuleNumber(ravel::log::Module::Ravel));
    return 0;
}
