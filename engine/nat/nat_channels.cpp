// The account's NAT channel data: the channel list of NAT user names, the mapping tables of the accounts
// without client and of the cloud-client accounts, the clearing at login, the section's table and hooks.
#include "engine/nat/nat_channels.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "engine/account/user.h"
#include "engine/net/current_server.h"
#include "ipc/user_segments.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "protocol/ddns_server_api.h"
#include "protocol/service_hosts.h"

namespace ravel {
namespace {

// Entries left out of one list that are logged one by one; the rest are counted in one line.
constexpr size_t kSkipLinesLogged = 10;
// Bytes of an entry a log line shows.
constexpr int kEntryBytesLogged = 300;

std::mutex g_tableLock;  // one whole write or read of the section's table at a time in this process

std::mutex g_hookLock;
NatProxyHooks g_hooks;  // guarded by g_hookLock

int Shown(std::string_view text) {
    return static_cast<int>(std::min<size_t>(text.size(), kEntryBytesLogged));
}

// Logs the entries a list parse leaves out: the first ones each, the rest as a count (Finish()).
class SkipLog {
  public:
    explicit SkipLog(const char* operation) : operation_(operation) {}

    void operator()(std::string_view entry, std::string_view why) {
        if (++count_ <= kSkipLinesLogged) {
            RAVEL_LOG(CUser, 4, "CUser::%s\tskipped entry[%.*s]: %.*s\n", operation_, Shown(entry),
                      entry.data(), static_cast<int>(why.size()), why.data());
        }
    }
    void Finish() const {
        if (count_ > kSkipLinesLogged) {
            RAVEL_LOG(CUser, 4, "CUser::%s\t%zu more entries skipped\n", operation_,
                      count_ - kSkipLinesLogged);
        }
    }

  private:
    const char* operation_;
    size_t count_ = 0;
};

}  // namespace

void SetNatProxyHooks(NatProxyHooks hooks) {
    std::lock_guard guard(g_hookLock);
    g_hooks = std::move(hooks);
}

void EndNatProxy() {
    std::function<void()> hook;
    {
        std::lock_guard guard(g_hookLock);
        hook = g_hooks.endProxy;
    }
    if (hook) {
        hook();
    }
}

void CheckNatProxy() {
    std::function<void()> hook;
    {
        std::lock_guard guard(g_hookLock);
        hook = g_hooks.checkAndRun;
    }
    if (hook) {
        hook();
    }
}

NatMapTable ReadNatMapTable() {
    NatMapTable table{};
    UserSegments* segments = TheUserSegments();
    if (segments == nullptr || segments->natMapInfo.Size() < sizeof table) {
        return table;
    }
    std::lock_guard guard(g_tableLock);
    std::memcpy(table.data(), segments->natMapInfo.Data(), sizeof table);
    return table;
}

bool WriteNatMapTable(const NatMapTable& table) {
    UserSegments* segments = TheUserSegments();
    if (segments == nullptr || segments->natMapInfo.Size() < sizeof table) {
        RAVEL_LOG(CUser, 4, "WriteNatMapTable\tno NatMapInfo section\n");
        return false;
    }
    std::lock_guard guard(g_tableLock);
    std::memcpy(segments->natMapInfo.Data(), table.data(), sizeof table);
    return true;
}

std::string NatRequestServer() {
    return GetCurrentServerAddress();
}

// ---- CUser's NAT steps ----------------------------------------------------------------------------------

std::string CUser::GetDomainNamesText() {
    return BuildDomainNamesText(GetDomainGroups());
}

void CUser::ClearNatState() {
    SetNatMode(kNatModeNone);
    SetChannelName("");
    if (TheUserSegments() != nullptr) {
        WriteNatMapTable(NatMapTable{});
    }
    EndNatProxy();
}

void CUser::_ParseNATDomains(std::stop_token stop) {
    RAVEL_LOG(CUser, 2, "CUser::_ParseNATDomains\t\n");
    const std::string names = GetDomainNamesText();
    std::string reply;
    {
        CDDNSServerApi api({NatRequestServer()});
        api.SetStopToken(std::move(stop));
        if (!api.GetNatDomains(names, reply)) {
            RAVEL_LOG(CUser, 4, "CUser::_ParseNATDomains\tGetNatDomains Faile[%s]\n", reply.c_str());
            return;
        }
    }
    SkipLog skipLog("_ParseNATDomains");
    NatListObserver observer;
    observer.skipped = std::ref(skipLog);
    const std::vector<NatChannelEntry> entries =
        ParseNatChannelList(std::string_view(reply).substr(std::string_view("APIResult;").size()), observer);
    skipLog.Finish();
    {
        auto account = Lock();
        if (!entries.empty()) {
            account->SetChannelName(entries.front().channelName);
        }
        for (const NatChannelEntry& entry : entries) {
            for (auto& group : account->groups) {
                if (!group || group->Name() != entry.zone) {
                    continue;
                }
                for (DomainRecord& record : group->records) {
                    if (!record.IsFree() && record.Host() == entry.host) {
                        record.natChannel = 1;
                        CopyToField(record.channelName, sizeof record.channelName, entry.channelName);
                    }
                }
            }
        }
    }
    SetNatMode(kNatModeUser);
    RAVEL_LOG(CUser, 1, "CUser::_ParseNATDomains\tFinish\n");
}

namespace {

// The mapping-list steps of both account kinds: ask, read the list into a table of our own, write it once.
void ParseNatMapping(CUser& user, bool yun, std::stop_token stop) {
    const char* operation = yun ? "_ParseNATYunDomains" : "_ParseNATMobileDomains";
    RAVEL_LOG(CUser, 2, "CUser::%s\t\n", operation);
    const std::string names = user.GetDomainNamesText();
    std::string reply;
    bool answered = false;
    {
        CDDNSServerApi api({NatRequestServer()});
        api.SetStopToken(std::move(stop));
        answered = yun ? api.GetYunDomains(names, reply) : api.GetNatMobileDomains(names, reply);
    }
    if (!answered) {
        if (yun) {
            RAVEL_LOG(CUser, 1, "CUser::_ParseNATYunDomains\tGetYunDomains Faile[%s]\n", reply.c_str());
        } else {
            RAVEL_LOG(CUser, 4, "CUser::_ParseNATMobileDomains\tGetNatMobileDomains\tFaile[%s]\n",
                      reply.c_str());
        }
        return;
    }

    SkipLog skipLog(operation);
    NatListObserver observer;
    observer.skipped = std::ref(skipLog);
    std::string_view shortEntry;
    observer.entry = [&](std::string_view entry) {
        shortEntry = entry;  // the last entry read: the one that ended the parse, when one did
        if (!yun) {
            RAVEL_LOG(CUser, 2, "CUser::_ParseNATMobileDomains\tGetNatMobileDomains\tsTemp = [%.*s]\n",
                      Shown(entry), entry.data());
        }
    };
    NatMapTable table{};
    size_t filled = 0;
    const NatMapParse result = ParseNatMapList(
        std::string_view(reply).substr(std::string_view("Result:00").size()), table, filled, observer);
    skipLog.Finish();
    WriteNatMapTable(table);
    if (result == NatMapParse::ShortEntry) {
        RAVEL_LOG(CUser, 4, "CUser::%s\tentry of fewer than four fields[%.*s]: the table stays empty\n",
                  operation, Shown(shortEntry), shortEntry.data());
        return;
    }
    SetNatMode(yun ? kNatModeYunClient : kNatModeNoClient);
    if (filled > 0) {
        user.SetChannelName(std::string(kChannelNamePrefix) + std::to_string(table[0].channel));
    }
    RAVEL_LOG(CUser, 1, "CUser::%s\tFinish\n", operation);
}

}  // namespace

void CUser::_ParseNATMobileDomains(std::stop_token stop) {
    ParseNatMapping(*this, false, std::move(stop));
}

void CUser::_ParseNATYunDomains(std::stop_token stop) {
    ParseNatMapping(*this, true, std::move(stop));
}

}  // namespace ravel
