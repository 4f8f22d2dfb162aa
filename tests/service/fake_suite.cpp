// A stand-in for the accounting suite's module: one account.
#include <cstring>

extern "C" __attribute__((visibility("default"))) int GetDNSAccount(char* user, int userSize, char* pass,
                                                                    int passSize, int /*flags*/) {
    std::strncpy(user, "suiteuser", static_cast<size_t>(userSize));
    std::strncpy(pass, "suitepass", static_cast<size_t>(passSize));
    return 1;
}
