// Server selection for login: resolving the service's host names into shuffled address lists, the login
// and paid server lists, the NoCache marker and the engine's host resolver.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "engine/account/login.h"
#include "engine/account/user.h"
#include "engine/probe/name_resolution.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "protocol/name_resolver.h"
#include "protocol/service_hosts.h"

namespace ravel {
namespace {

inline constexpr const char* kAltLineValue = "tietong";

// Appends the addresses of from that list does not hold yet, in from's order.
void AppendNew(std::vector<std::string>& list, const std::vector<std::string>& from) {
    for (const auto& address : from) {
        if (std::find(list.begin(), list.end(), address) == list.end()) {
            list.push_back(address);
        }
    }
}

}  // namespace

int ResolveServerNames(const std::vector<std::string>& names, std::vector<std::string>& list) {
    list.clear();
    std::set<std::string> addresses;  // byte-wise order; each address once
    for (const auto& name : names) {
        if (name.empty()) {
            continue;
        }
        if (IsDottedIPv4(name)) {
            addresses.insert(name);
            continue;
        }
        std::vector<std::string> found;
        (void)GetDNSAddressesFromNameCache(name, found, true);
        addresses.insert(found.begin(), found.end());
    }
    list.assign(addresses.begin(), addresses.end());
    // A uniform shuffle: each draw is independent (a generator reseeded from the clock per draw would
    // repeat one draw within a second).
    for (size_t k = 1; k < list.size(); ++k) {
        const auto r = static_cast<size_t>(CUtility::RandomBelow(static_cast<int>(k + 1)));
        std::swap(list[k], list[r]);
    }
    return static_cast<int>(list.size());
}

int CUser::BuildLoginServerList(std::string_view userName, std::vector<std::string>& list) {
    list.clear();
    if (userName.empty()) {
        return 0;
    }
    // The settings of the user logging in, whoever was logged in before.
    const std::string lines = CUtility::GetRegistryValue(userName, reg::kLines).value_or(std::string());
    const std::string vu = CUtility::GetRegistryValue(userName, reg::kVu).value_or(std::string());
    if (lines == kAltLineValue) {
        const std::string altLine = GetServiceHost(ServiceHost::AltLine);
        RAVEL_LOG(CUser, 2, "域名：%s\n", altLine.c_str());
        (void)ResolveServerNames({altLine}, list);
    }
    const bool paid = vu == "1";
    Lock()->tryPaidServers = !paid;
    if (paid) {
        // The alternative line's addresses are in the list already; each address is tried once.
        std::vector<std::string> paidList;
        (void)ResolveServerNames({GetServiceHost(ServiceHost::PaidCom), GetServiceHost(ServiceHost::PaidCn)},
                                 paidList);
        AppendNew(list, paidList);
    }
    std::vector<std::string> freeList;
    (void)ResolveServerNames({GetServiceHost(ServiceHost::FreeCom), GetServiceHost(ServiceHost::FreeCn)},
                             freeList);
    AppendNew(list, freeList);
    return static_cast<int>(list.size());
}

bool CUser::BuildPaidServerList(std::vector<std::string>& list) {
    if (ResolveServerNames({GetServiceHost(ServiceHost::PaidCom), GetServiceHost(ServiceHost::PaidCn)},
                           list) == 0) {
        RAVEL_LOG(CUser, 2, "域名解析失败！\n");
        return false;
    }
    return true;
}

bool ConsumeNoCache() {
    std::error_code ec;
    return std::filesystem::remove(os::StateFile(kNoCacheFile), ec);
}

bool CreateNoCache() {
    return os::AtomicReplaceFile(os::StateFile(kNoCacheFile), std::string());
}

void InstallEngineHostResolver() {
    static std::once_flag once;
    std::call_once(once, [] {
        SetHostResolver([](std::string_view host) {
            std::vector<std::string> list;
            (void)GetDNSAddressesFromNameCache(std::string(host), list, true);
            return list;
        });
    });
}

}  // namespace ravel
