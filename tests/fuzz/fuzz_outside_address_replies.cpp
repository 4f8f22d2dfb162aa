// Fuzz target: the checks of the echo datagram and of the client_getIP.php reply on any bytes; whatever they
// hand out is a dotted IPv4 address taken from where the reply puts it. The carrier page search and the
// carrier hop check on the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ipv4.h"
#include "engine/probe/network_nat.h"
#include "engine/probe/outside_address.h"

namespace {

void Check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string echo = ravel::EchoReplyAddress(bytes);
    if (!echo.empty()) {
        Check(echo.size() <= 15 && ravel::IsDottedIPv4(echo));
        // The address is the text before the first NUL, whole.
        Check(bytes.substr(0, bytes.find('\0')) == echo);
    }

    const std::string http = ravel::GetIPReplyAddress(bytes);
    if (!http.empty()) {
        Check(http.size() <= 15 && ravel::IsDottedIPv4(http));
        Check(bytes.substr(0, 2) == "00" && bytes.substr(2, http.size()) == http);
        Check(bytes.substr(2 + http.size()).find_first_not_of("\r\n") == std::string_view::npos);
    }

    if (ravel::IsLocalPublicAddress(bytes)) {
        Check(ravel::IsDottedIPv4(bytes));
        Check(bytes.rfind("10.", 0) != 0 && bytes.rfind("127.", 0) != 0 && bytes.rfind("192.168.", 0) != 0);
    }
    const int carrier = ravel::FindCarrierName(bytes);
    Check(carrier >= 0 && carrier <= 3);
    // Only the searched part counts.
    Check(bytes.size() <= ravel::kCarrierPageLimit ||
          carrier == ravel::FindCarrierName(bytes.substr(0, ravel::kCarrierPageLimit)));

    if (ravel::IsCarrierPrivateHop(bytes)) {
        Check(ravel::IsDottedIPv4(bytes) && !ravel::IsLocalPublicAddress(bytes));
    }
    return 0;
}
