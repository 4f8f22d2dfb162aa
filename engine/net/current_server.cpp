// The current server address, the current server record and its route removal at process end.
#include "engine/net/current_server.h"

#include <cstdlib>

#include "base/text_util.h"
#include "engine/net/route_owners.h"
#include "platform/linux/netlink_routes.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "protocol/service_hosts.h"

namespace ravel {

constinit CurSvrIpAndAdaptor m_CurSvrIpAndAdaptor;

namespace {

std::once_flag g_atExit;

std::mutex g_currentLock;
std::string g_currentServer;  // guarded by g_currentLock; empty: the initial value

void RemoveAtExit() {
    (void)m_CurSvrIpAndAdaptor.RemoveRoute();
}

}  // namespace

void CurSvrIpAndAdaptor::SetAdaptorIndex(int32_t index) {
    {
        std::lock_guard guard(lock_);
        nAdaptorIndex_ = index;
    }
    if (index > 0) {
        // Registered after the log binding is in use, so the removal runs (and logs) before it is torn down.
        std::call_once(g_atExit, [] { std::atexit(RemoveAtExit); });
    }
}

int32_t CurSvrIpAndAdaptor::AdaptorIndex() const {
    std::lock_guard guard(lock_);
    return nAdaptorIndex_;
}

void CurSvrIpAndAdaptor::SetServerIp(std::string_view ip) {
    std::lock_guard guard(lock_);
    CopyToField(sServerIp_, sizeof sServerIp_, ip);
}

std::string CurSvrIpAndAdaptor::ServerIp() const {
    std::lock_guard guard(lock_);
    return std::string(FieldText(sServerIp_, sizeof sServerIp_));
}

int CurSvrIpAndAdaptor::RemoveRoute() {
    int32_t index = 0;
    std::string ip;
    {
        std::lock_guard guard(lock_);
        index = nAdaptorIndex_;
        ip = std::string(FieldText(sServerIp_, sizeof sServerIp_));
        if (index <= 0 || ip.empty()) {
            return -1;
        }
        nAdaptorIndex_ = 0;
    }
    const int rc = DeleteOwnedHostRoute(ip, index);
    RAVEL_LOG(CUser, 2, "DeleteIpForwardEntry:%s Result:%d\n", ip.c_str(), rc);
    return rc;
}

std::string GetCurrentServerAddress() {
    {
        const std::lock_guard guard(g_currentLock);
        if (!g_currentServer.empty()) {
            return g_currentServer;
        }
    }
    return MainHostName(CUtility::IsVu(), false);
}

void SetCurrentServerAddress(std::string_view address) {
    const std::string kept(CutUtf8(address, kMaxCurrentServerAddress));
    const std::lock_guard guard(g_currentLock);
    g_currentServer = kept;
}

void ResetCurrentServerAddress() {
    SetCurrentServerAddress({});
}

}  // namespace ravel
