// Everything the worker calls outside itself, as replaceable operations: detection, the address refresh,
// the NAT and VPN steps, settings, posts to the UI, beeps and the update module. DefaultWorkerOps binds
// them to the real functions; tests replace single members.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/probe/outside_address.h"

namespace ravel {

class CUser;

struct WorkerOps {
    // ---- detection ---------------------------------------------------------------------------------
    // GetMyOutIP: the outside address (a dotted IPv4 address when true) and Lanconn.
    std::function<bool(std::string& address, int& lanconn, const std::stop_token& stop)> getMyOutIP;
    // _GetMyOutIP_udp_server alone ("ChangeCheckMethod" "1").
    std::function<bool(std::string& address, const std::stop_token& stop)> getMyOutIPUdp;
    // Makes the worker's CPing (runs its router test: blocks up to some seconds) and returns its TTL-1
    // check. Called at the first one-hop check, so never before the first refresh.
    std::function<OneHopCheck()> makeOneHop;
    // CheckPublicNatIpStatusPing with the worker's one-hop check: 1 while the address may be unchanged.
    std::function<int(const OneHopCheck& oneHop, std::string_view address, const std::stop_token& stop)>
        checkPublicNatIpStatusPing;

    // ---- publishing ------------------------------------------------------------------------------------
    // RefreshAddress (address to publish, VPN adapter address).
    std::function<void(const std::string& address, const std::string& vpnAddress,
                       const std::stop_token& stop)>
        refreshAddress;
    // Each wait pass: submits again the marks an unanswered submission left.
    std::function<void(const std::stop_token& stop)> resubmitMarks;
    // True while the last submission got no reply (the wait pass then comes sooner). May be empty.
    std::function<bool()> hasUnansweredChanges;

    // ---- NAT channels --------------------------------------------------------------------------------
    std::function<int()> natMode;                                 // GetNatMode
    std::function<void(std::string& address)> getNATServerIP;     // empty when nothing resolves
    std::function<void(std::string& address)> getYunNATServerIP;  // empty when nothing resolves
    std::function<int(const std::stop_token& stop)> checkAndRunYunParseProgram;  // 1

    // ---- VPN ---------------------------------------------------------------------------------------------
    std::function<bool()> getIsHaveAdapter;  // VPN::GetIsHaveAdapter
    std::function<void()> prepareVirtualNIC;
    // VpnLogin: 1 with address holding the VPN adapter's address; 0 on failure.
    std::function<int(int& status, int& connection, std::string& address, const std::stop_token& stop)>
        vpnLogin;
    std::function<void(int32_t value)> logOutVPN;  // LogOutVPN with 0 or 3000
    std::function<bool()> changeVPNGroup;
    std::function<bool(std::string_view vpnAddress)> haveIPConflict;
    // CheckNatNomalAndNatMobileStatus: 1 while the VPN is usable, 0 when it was lost.
    std::function<int(int& status, int& connection)> checkNatNomalAndNatMobileStatus;
    std::function<bool(std::string& adapterName)> isTandorPro;
    // GetTandorProIp: true with address set; the address is used only on true.
    std::function<bool(const std::string& adapterName, std::string& address)> getTandorProIp;

    // ---- settings and the user -------------------------------------------------------------------------
    std::function<bool()> changeCheckMethod;  // the account's "ChangeCheckMethod" is "1"
    std::function<bool()> isAutoDial;         // the option record's isAutoDial
    // A value under "VpnClient" ("UserKey1", "UserKey2").
    std::function<void(std::string_view name, std::string_view text)> setVpnClientValue;
    std::function<void(int32_t code)> sendUiMessage;                   // a code through "UIMessageEvent"
    std::function<void(uint32_t message, uint32_t id)> post;           // PostToUi
    std::function<void(int type, std::string_view text)> addLogEntry;  // the operation log
    // Three rising sweeps on the speaker; a stop request cuts them short.
    std::function<void(const std::stop_token& stop)> beep;

    // ---- update module ----------------------------------------------------------------------------------
    std::function<void()> startAutoUpdateExe;
    std::function<void()> runAuApplet;
};

// The operations bound for user: the real detection, CPing, address refresh and wait-pass resubmission,
// NAT servers and proxy check, the VPN path (TheVPN), settings, posts, operation log, speaker and update
// module.
WorkerOps DefaultWorkerOps(CUser& user);

// The three rising sweeps of the "no connection" warning (220 Hz to 1210 Hz in steps of 30 Hz, 5 ms each)
// on the machine's speaker (opened once per process); nothing on a machine without one.
void PlayRedialSweeps(const std::stop_token& stop);

}  // namespace ravel
