// The process-wide NAT mode of the logged-in account: which kind of NAT channel serves its names.
#pragma once

namespace ravel {

inline constexpr int kNatModeNone = -1;     // no NAT channel
inline constexpr int kNatModeUser = 0;      // NAT user: VPN module, the outside address published
inline constexpr int kNatModeNoClient = 1;  // NAT_NO_CLIENT: VPN module, the forwarding server published
inline constexpr int kNatModeYunClient =
    2;  // NAT_YUN_CLIENT: proxy client, the cloud forwarding server published

// The current NAT mode (kNatModeNone at start). Any thread; an atomic value.
int GetNatMode();
// Sets the NAT mode. Any thread.
void SetNatMode(int mode);

}  // namespace ravel
