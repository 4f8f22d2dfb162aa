/* The calling convention between the programs and the outside modules they load from the program folder:
   the crash-report modules and the update module. Every entry is a C function; a module may lack any. */
#ifndef RAVEL_PLATFORM_MODULE_ABI_H
#define RAVEL_PLATFORM_MODULE_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The root key a registry path is taken under. Only the machine-wide hive exists; its value is the
   machine-wide root key's number, kept so the modules' signatures stay as they are. */
typedef uintptr_t RavelRootKey;
#define RAVEL_HKEY_LOCAL_MACHINE ((RavelRootKey)0x80000002u)

/* Crash hook module: registers its crash handler. Called once at start-up; the result is ignored. */
#define CRASH_HOOK_MODULE_FILE "ZUDuvodUvu.so"
#define CRASH_HOOK_ENTRY "RegisterCrashReportFunction"
typedef int (*RegisterCrashReportFunctionFn)(void);

/* Crash report module: given the whole command line, non-zero means "report a crash and quit now". */
#define CRASH_REPORT_MODULE_FILE "CrashReport.so"
#define CRASH_REPORT_ENTRY "bShouldReportCrashAndQuit"
typedef int (*ShouldReportCrashAndQuitFn)(const char* commandLine);

/* Update module. */
#define UPDATE_MODULE_FILE "AutoUpdate.so"
/* Starts the updater for the settings under (root, registry path); the result is not used further. */
#define UPDATE_START_ENTRY "StartAutoUpdateExe"
typedef int (*StartAutoUpdateExeFn)(RavelRootKey root, const char* registryPath);
/* Runs the update applet. */
#define UPDATE_APPLET_ENTRY "RunAuApplet"
typedef int (*RunAuAppletFn)(void);
/* The service's update run for an application name and the settings under (root, registry path). */
#define UPDATE_DO_ENTRY "DoAutoUpdate"
typedef int (*DoAutoUpdateFn)(const char* appName, RavelRootKey root, const char* registryPath);
/* Identity: writes UPDATE_MODULE_IDENTITY (NUL-terminated, cut to size) into buffer and returns the full
   identity's length; -1 when buffer is null or size is not positive. */
#define UPDATE_IDENTITY_ENTRY "GetAuDllIdentity"
typedef int (*GetAuDllIdentityFn)(char* buffer, int size);
#define UPDATE_MODULE_IDENTITY "pelorin-ravel-update/1"

#ifdef __cplusplus
}
#endif

#endif
