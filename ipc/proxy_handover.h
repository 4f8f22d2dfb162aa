// What the client hands to the proxy client program it starts: the program's name, the environment it
// reads, and the secret that reaches it through an inherited pipe (never its command line or environment).
#pragma once

#include <string>
#include <string_view>

namespace ravel {

// The proxy client program in the program folder.
inline constexpr std::string_view kProxyProgramName = "ZURizUveviDavari";

// Environment of the proxy client: the descriptor of the secret pipe; the section set's account name and
// its scope (0 global, 1 session); the client's process id (the proxy's parent); the milliseconds between
// two reads of the mapping table (default kProxyDefaultIntervalMs; tests shorten it).
inline constexpr std::string_view kProxyEnvSecretFd = "RAVEL_PROXY_SECRET_FD";
inline constexpr std::string_view kProxyEnvAccount = "RAVEL_PROXY_ACCOUNT";
inline constexpr std::string_view kProxyEnvScope = "RAVEL_PROXY_SCOPE";
inline constexpr std::string_view kProxyEnvClientPid = "RAVEL_PROXY_CLIENT_PID";
inline constexpr std::string_view kProxyEnvInterval = "RAVEL_PROXY_INTERVAL_MS";
inline constexpr int kProxyDefaultIntervalMs = 2000;

// The descriptor at which the proxy client finds the secret pipe (the first one passed on purpose).
inline constexpr int kProxySecretFd = 3;

// The secret: the byte 0x01 followed by the MD5 digest of the account's password (32 lowercase hex
// digits), nothing else.
inline constexpr size_t kProxySecretSize = 33;

inline std::string ProxySecret(std::string_view passwordDigest) {
    std::string secret(1, '\x01');
    secret += passwordDigest;
    return secret;
}

// True when text is a secret of the form above.
inline bool IsProxySecret(std::string_view text) {
    if (text.size() != kProxySecretSize || text[0] != '\x01') {
        return false;
    }
    for (const char c : text.substr(1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// "NAME=value" for the environment.
inline std::string ProxyEnvEntry(std::string_view name, std::string_view value) {
    std::string entry(name);
    entry += '=';
    entry += value;
    return entry;
}

}  // namespace ravel
