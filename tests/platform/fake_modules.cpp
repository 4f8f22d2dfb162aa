// Stand-ins for the outside modules, built only for the tests: FAKE_CRASH_REPORT makes the crash-report
// module (quits when the command line holds "--fake-quit"), FAKE_CRASH_HOOK the crash hook module (leaves a
// marker file in the state folder when called), FAKE_UPDATE_UNTERMINATED an update module whose identity
// fills the whole buffer without a terminator.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef FAKE_CRASH_REPORT
FAKE_EXPORT int bShouldReportCrashAndQuit(const char* commandLine) {
    return commandLine != nullptr && std::strstr(commandLine, "--fake-quit") != nullptr ? 1 : 0;
}
#endif

#ifdef FAKE_CRASH_HOOK
FAKE_EXPORT int RegisterCrashReportFunction(void) {
    const char* dir = std::getenv("RAVEL_STATE_DIR");
    if (dir != nullptr) {
        if (FILE* f = std::fopen((std::string(dir) + "/crash-hook-called").c_str(), "ae")) {
            std::fputs("called\n", f);
            std::fclose(f);
        }
    }
    return 1;
}
#endif

#ifdef FAKE_UPDATE_UNTERMINATED
FAKE_EXPORT int GetAuDllIdentity(char* buffer, int size) {
    const char identity[] = "pelorin-ravel-update/1";
    std::memset(buffer, 'x', static_cast<size_t>(size));
    std::memcpy(buffer, identity, sizeof identity - 1);  // the right text, but no terminator in the buffer
    return static_cast<int>(sizeof identity - 1);
}
#endif
