/* The calling convention between the programs and the outside modules they load from the program folder:
   the crash-report modules, the update module and the VPN module. Every entry is a C function; a module may
   lack any. */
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

/* VPN module: drives the tunnel link whose name the settings give and reports its state. Texts are 8-bit. */
#define VPN_MODULE_FILE "DLL_STUN.so"
/* A message of the module for the client's log: a code and a NUL-terminated text. */
typedef void (*VpnMessageCallback)(int32_t code, const char* text);
/* Starts a login to group with the device key and password; writes the connection value (above 0) and
   returns 1 when the login was started, 0 otherwise. The callback may be called on the caller's thread. */
#define VPN_LOGIN_ENTRY "LogInVPN"
typedef int32_t (*LogInVPNFn)(const char* group, const char* deviceKey, const char* password,
                              int32_t* connection, VpnMessageCallback callback);
/* Ends the login; *waitMs holds 3000 or 0. The result is not used. */
#define VPN_LOGOUT_ENTRY "LogOutVPN"
typedef int32_t (*LogOutVPNFn)(int32_t* waitMs);
/* Writes the VPN address text of a connection into buffer (size bytes, always terminated when size > 0). */
#define VPN_ADDRESS_ENTRY "GetStunClientIPAndNetmask"
typedef int32_t (*GetStunClientIPAndNetmaskFn)(int32_t connection, char* buffer, int32_t size);
/* The state of the login (argument 0): 0 none, 1 in progress, 2 connected, 3 or 5 failed, 6 lost. */
#define VPN_STATUS_ENTRY "GetVPNStatus"
typedef int32_t (*GetVPNStatusFn)(int32_t reserved);
/* Optional: starts the module's proxy (both arguments 0). */
#define VPN_START_PROXY_ENTRY "StartProxy"
typedef int32_t (*StartProxyFn)(int32_t first, int32_t second);
/* Installs the virtual adapter (looked up, never called by the client). */
#define VPN_INSTALL_ADAPTER_ENTRY "InstallAdapter"
typedef int32_t (*InstallAdapterFn)(void);
/* Non-zero when the virtual adapter exists. */
#define VPN_ADAPTER_INSTALLED_ENTRY "IsVirtualAdapterInstalled"
typedef int32_t (*IsVirtualAdapterInstalledFn)(void);

/* The VPN module's status values. */
#define VPN_STATUS_NONE 0
#define VPN_STATUS_CONNECTING 1
#define VPN_STATUS_CONNECTED 2
#define VPN_STATUS_NO_LINK 3
#define VPN_STATUS_TIMED_OUT 5
#define VPN_STATUS_LOST 6

#ifdef __cplusplus
}
#endif

#endif
