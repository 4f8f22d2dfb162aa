// Device and system identity: osver, the login fingerprint and its key, the VPN device key.
#include "platform/identity.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <mutex>

#include "base/text_util.h"
#include "platform/linux/dmi_text.h"
#include "platform/linux/kernel_version.h"
#include "platform/log.h"

namespace ravel {
namespace {

// Adapter bytes stop at the first adapter that would bring the total to 4096 or more. That adapter
// and every later one are left out, since the loop breaks rather than skips.
constexpr size_t kMaxAdapterBytes = 4096;
// Checked before each disk is appended, so the last disk added can carry the total past 1004 by up
// to 60 bytes.
constexpr size_t kMaxBytesBeforeDisk = 1004;
// Caps both the disks listed for the fingerprint and the disks BuildHardwareFingerprint appends.
constexpr size_t kFingerprintDisks = 4;
constexpr size_t kIdentityDisks = 16;
// Counts only adapters without "Virtual" in their description.
constexpr size_t kMaxListedAdapters = 16;
constexpr size_t kMaxFirmwareText = 127;

// The process-wide values of the VPN key and osver.
struct HeldIdentity {
    // Guards the four texts below. Each getter reads the machine outside the lock, then stores its
    // result only if the held text is still empty, so the first stored value wins a race.
    std::mutex lock;
    std::string serial;
    std::string model;
    std::string adapterList;
    std::string osver;
};

HeldIdentity& Held() {
    // A function-local static is built once, on first call, even when threads call concurrently.
    static HeldIdentity held;
    return held;
}

std::string Md5Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // If the digest fails, the length is reset to 0, so the result is an empty string rather than
    // partial digits.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        length = 0;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0xA5 becomes "a5".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

bool IsAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsPrintableText(std::string_view text) {
    for (const char c : text) {
        // Only bytes 0x20 to 0x7E pass. A tab, a newline or any byte of a multi-byte UTF-8
        // character rejects the whole text.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            return false;
        }
    }
    return true;
}

std::string_view TrimBlanks(std::string_view text) {
    // Only the space character is trimmed; tabs stay.
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// words [first, last] of IDENTIFY data as text: each word high byte first, cut at a NUL, trailing blanks
// removed.
std::string IdentifyText(const os::AtaIdentify& data, size_t first, size_t last) {
    std::string text;
    for (size_t w = first; w <= last; ++w) {
        // Within each 16-bit word the odd byte comes first. A word stored as 'B','A' gives "AB".
        text += static_cast<char>(data[2 * w + 1]);
        text += static_cast<char>(data[2 * w]);
    }
    // The text is cut at the NUL before trailing blanks are trimmed, so blanks that come before
    // the NUL are also removed.
    if (const size_t nul = text.find('\0'); nul != std::string::npos) {
        text.resize(nul);
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// Appends the raw bytes of words [first, last], trailing blanks left out.
void AppendRawWords(const os::AtaIdentify& data, size_t first, size_t last, std::string& bytes) {
    // The bytes stay unswapped. For words 10 to 19 the range is bytes 20 to 39, so end starts at
    // 40 and moves back over spaces, but never below byte 20.
    size_t end = 2 * (last + 1);
    while (end > 2 * first && data[end - 1] == ' ') {
        --end;
    }
    bytes.append(reinterpret_cast<const char*>(data.data()) + 2 * first, end - 2 * first);
}

bool IsPointToPoint(const os::AdapterInfo& adapter) {
    // An address equal to its gateway with a /32 mask counts as point-to-point.
    return adapter.ipAddress == adapter.gateway && adapter.ipMask == "255.255.255.255";
}

std::string HexUpper(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

bool IsFirmwareCandidate(std::string_view text) {
    // A candidate must be 1 to 127 bytes, all in the printable range.
    return !text.empty() && text.size() <= kMaxFirmwareText && IsPrintableText(text);
}

}  // namespace

// --- osver -------------------------------------------------------------------------------------------------

std::string OSVersionFromRelease(std::string_view release) {
    // An empty text, or one starting with anything but a digit, gives an empty result.
    if (release.empty() || release[0] < '0' || release[0] > '9') {
        return {};
    }
    unsigned parts[3] = {0, 0, 0};
    size_t pos = 0;
    // Reads up to three numbers separated by dots and stops at the first other character.
    // "6.1.0-13-amd64" gives 6, 1, 0. "5.15" gives 5, 15, 0. "6..1" gives 6, 0, 0, because the
    // second number has no digits.
    for (unsigned& part : parts) {
        size_t digits = 0;
        while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9') {
            // Digits after the ninth are dropped, so a part stays below 10^9 and cannot overflow:
            // "1234567890" reads as 123456789.
            if (digits < 9) {
                part = part * 10 + static_cast<unsigned>(release[pos] - '0');
            }
            ++digits;
            ++pos;
        }
        if (digits == 0 || pos >= release.size() || release[pos] != '.') {
            break;
        }
        ++pos;
    }
    char text[48];
    // The last two fields are always 0: "6.1.0_0.0".
    std::snprintf(text, sizeof text, "%u.%u.%u_%u.%u", parts[0], parts[1], parts[2], 0u, 0u);
    return text;
}

std::string GetOSVersionText() {
    auto& held = Held();
    {
        std::lock_guard guard(held.lock);
        // Only a non-empty text is kept. When reading the kernel version fails, the empty result
        // is not held, and the next call reads again.
        if (!held.osver.empty()) {
            return held.osver;
        }
    }
    int major = 0;
    std::string release;
    const std::string osver =
        os::KernelVersion(major, release) ? OSVersionFromRelease(release) : std::string();
    std::lock_guard guard(held.lock);
    // A second check under the lock, because another thread may have stored its text while this
    // one read.
    if (held.osver.empty()) {
        held.osver = osver;
    }
    return held.osver;
}

// --- login device key --------------------------------------------------------------------------------------

std::string ChooseFirmwareText(std::string_view biosDate, std::string_view biosVersion,
                               std::string_view boardName) {
    // The date must be longer than 5 characters with '/' at index 2 and 5. "03/14/2019" passes;
    // "2019-03-14" falls through to the BIOS version.
    if (IsFirmwareCandidate(biosDate) && biosDate.size() > 5 && biosDate[2] == '/' && biosDate[5] == '/') {
        return std::string(biosDate);
    }
    for (const std::string_view text : {biosVersion, boardName}) {
        if (IsFirmwareCandidate(text)) {
            return std::string(text);
        }
    }
    return {};
}

FingerprintParts ReadFingerprintParts(const IdentitySources& sources) {
    FingerprintParts parts;
    // The list counts as read only when ReadAdapterList returns 0.
    parts.adaptersRead = os::ReadAdapterList(parts.adapters) == 0;
    // The first four disks, each when it gives IDENTIFY data.
    for (const auto& disk : os::ListDisks(sources.sysfsRoot, kFingerprintDisks)) {
        os::AtaIdentify data{};
        // A disk without IDENTIFY data is skipped, so parts.disks can hold fewer than four
        // entries.
        if (os::ReadAtaIdentify(sources.sysfsRoot, sources.devRoot, disk, data)) {
            parts.disks.push_back(data);
        }
    }
    os::CpuIdentity cpu;
    if (os::ReadCpuIdentity(cpu)) {
        parts.cpu = cpu;
    }
    parts.firmware = ChooseFirmwareText(os::ReadDmiText(sources.sysfsRoot, "bios_date"),
                                        os::ReadDmiText(sources.sysfsRoot, "bios_version"),
                                        os::ReadDmiText(sources.sysfsRoot, "board_name"));
    return parts;
}

std::string BuildHardwareFingerprint(const FingerprintParts& parts) {
    if (!parts.adaptersRead) {
        return {};
    }
    std::string bytes;
    for (const auto& adapter : parts.adapters) {
        // An adapter without a gateway is skipped, so the fingerprint changes when an adapter
        // gains or loses its default route.
        if (adapter.gateway.empty() || IsPointToPoint(adapter)) {
            continue;
        }
        // The length is clamped to the array size, so a larger reported length cannot read past
        // it.
        const size_t length = std::min(adapter.hardwareAddressLength, adapter.hardwareAddress.size());
        if (bytes.size() + length >= kMaxAdapterBytes) {
            break;
        }
        bytes.append(reinterpret_cast<const char*>(adapter.hardwareAddress.data()), length);
    }
    for (size_t i = 0; i < parts.disks.size() && i < kFingerprintDisks; ++i) {
        if (bytes.size() > kMaxBytesBeforeDisk) {
            break;
        }
        // Serial words (20 bytes) and then model words (40 bytes) are appended in raw byte order,
        // unlike the swapped texts of TextsFromAtaIdentify.
        AppendRawWords(parts.disks[i], 10, 19, bytes);
        AppendRawWords(parts.disks[i], 27, 46, bytes);
    }
    if (parts.cpu) {
        const uint32_t flags = parts.cpu->featureFlagsEdx;
        // Lowest byte first: flags 0x11223344 add the bytes 44 33 22 11.
        for (int shift = 0; shift < 32; shift += 8) {
            bytes += static_cast<char>((flags >> shift) & 0xFF);
        }
        bytes.append(parts.cpu->vendor.data(), parts.cpu->vendor.size());
    }
    bytes += parts.firmware;
    // Empty when the adapter list was unreadable. Otherwise the result can still be empty when
    // every source gave nothing, and the key is then the MD5 of the empty text.
    return HexUpper(bytes);
}

std::string GetHardwareFingerprint(const IdentitySources& sources) {
    return BuildHardwareFingerprint(ReadFingerprintParts(sources));
}

std::string GetLoginClientKey(const IdentitySources& sources) {
    // Nothing is held: every call reads the adapters, disks, processor and firmware again.
    return Md5Hex(GetHardwareFingerprint(sources));
}

std::string GetLoginClientKey() {
    return GetLoginClientKey(IdentitySources{});
}

// --- VPN device key ----------------------------------------------------------------------------------------

void TextsFromAtaIdentify(const os::AtaIdentify& data, std::string& serial, std::string& model) {
    serial = IdentifyText(data, 10, 19);
    model = IdentifyText(data, 27, 46);
}

bool IsAcceptedSerial(std::string_view serial) {
    // A right-justified serial padded with leading blanks still passes through its twentieth
    // character. For example, 14 blanks followed by "ABC123" is accepted on its last character.
    return (!serial.empty() && IsAsciiAlnum(serial[0])) || (serial.size() >= 20 && IsAsciiAlnum(serial[19]));
}

std::string CleanDeviceText(std::string_view text) {
    // The whole text is tested before trimming, so one byte outside 0x20 to 0x7E anywhere, a
    // trailing newline included, gives an empty text.
    return IsPrintableText(text) ? std::string(TrimBlanks(text)) : std::string();
}

bool ReadDiskIdentity(const IdentitySources& sources, std::string& serial, std::string& model) {
    serial.clear();
    model.clear();
    // The same list of up to 16 disks serves all three passes.
    const auto disks = os::ListDisks(sources.sysfsRoot, kIdentityDisks);
    // IDENTIFY data first: the acceptance test sees the serial with its leading blanks, as the drive has it.
    for (const auto& disk : disks) {
        os::AtaIdentify data{};
        std::string s;
        std::string m;
        if (os::ReadAtaIdentify(sources.sysfsRoot, sources.devRoot, disk, data)) {
            TextsFromAtaIdentify(data, s, m);
            if (IsAcceptedSerial(s)) {
                // Trimmed only after the test, which needs the blanks kept to see index 19.
                serial = TrimBlanks(s);
                model = TrimBlanks(m);
                return true;
            }
        }
    }
    // Then the texts the kernel keeps: the unit serial number page, then the NVMe or virtio serial.
    for (int source = 0; source < 2; ++source) {
        for (const auto& disk : disks) {
            const std::string s = CleanDeviceText(source == 0 ? os::ReadVpdSerial(sources.sysfsRoot, disk)
                                                              : os::ReadSysfsSerial(sources.sysfsRoot, disk));
            if (IsAcceptedSerial(s)) {
                serial = s;
                // The model comes from the same disk and may be empty without rejecting the
                // serial.
                model = CleanDeviceText(os::ReadDiskModel(sources.sysfsRoot, disk));
                return true;
            }
        }
    }
    return false;
}

void GetDiskIdentity(std::string& serial, std::string& model) {
    auto& held = Held();
    {
        std::lock_guard guard(held.lock);
        // The held values are used only when both are non-empty. A disk that gives an empty model
        // is read again on every call.
        if (!held.serial.empty() && !held.model.empty()) {
            serial = held.serial;
            model = held.model;
            return;
        }
    }
    std::string s;
    std::string m;
    // The return value is ignored. When no disk is accepted, s and m are empty, and the held texts
    // stay empty until a later read succeeds.
    ReadDiskIdentity(IdentitySources{}, s, m);
    std::lock_guard guard(held.lock);
    // Both texts are replaced together, even if one of them was already set.
    if (held.serial.empty() || held.model.empty()) {
        held.serial = s;
        held.model = m;
    }
    serial = held.serial;
    model = held.model;
}

std::string AdapterAddressListText(const std::vector<os::AdapterInfo>& adapters) {
    std::string list;
    size_t listed = 0;
    for (const auto& adapter : adapters) {
        // ReadAdapterList adds " Virtual" to the description of every link with a kind, so those
        // links are left out here.
        if (adapter.description.find("Virtual") != std::string::npos) {
            continue;
        }
        // The post-increment breaks when the seventeenth non-virtual adapter is reached, so at
        // most 16 entries are written.
        if (listed++ == kMaxListedAdapters) {
            break;
        }
        const auto& a = adapter.hardwareAddress;
        // Each entry takes 17 characters plus a space and a NUL, which fits in 24 bytes.
        char entry[24];
        std::snprintf(entry, sizeof entry, "%02X-%02X-%02X-%02X-%02X-%02X ", a[0], a[1], a[2], a[3], a[4],
                      a[5]);
        // Every entry ends with a space, so a non-empty list ends with a trailing space.
        list += entry;
    }
    return list;
}

std::string GetAdapterAddressList() {
    auto& held = Held();
    {
        std::lock_guard guard(held.lock);
        if (!held.adapterList.empty()) {
            return held.adapterList;
        }
    }
    std::vector<os::AdapterInfo> adapters;
    // A failed read gives an empty list, which is stored as empty and so read again on the next
    // call.
    const std::string list =
        os::ReadAdapterList(adapters) == 0 ? AdapterAddressListText(adapters) : std::string();
    std::lock_guard guard(held.lock);
    if (held.adapterList.empty()) {
        held.adapterList = list;
    }
    return held.adapterList;
}

namespace {

std::string ClientKeyOf(const std::string& text) {
    std::string key = Md5Hex(text);
    // Logged at level 2 on every call, with both overloads.
    RAVEL_LOG(Ravel, 2, "getClientKey:%s\n", key.c_str());
    return key;
}

}  // namespace

std::string getClientKey(bool includeAdapterList) {
    std::string serial;
    std::string model;
    GetDiskIdentity(serial, model);
    // Joined without separators: serial, then model, then the address list.
    std::string text = serial + model;
    if (includeAdapterList) {
        text += GetAdapterAddressList();
    }
    return ClientKeyOf(text);
}

std::string getClientKey(bool includeAdapterList, const IdentitySources& sources) {
    std::string serial;
    std::string model;
    // The result is ignored. When no disk is accepted, the digest covers the adapter list alone,
    // or the empty text.
    ReadDiskIdentity(sources, serial, model);
    std::string text = serial + model;
    if (includeAdapterList) {
        std::vector<os::AdapterInfo> adapters;
        // An unreadable adapter list is left out silently.
        if (os::ReadAdapterList(adapters) == 0) {
            text += AdapterAddressListText(adapters);
        }
    }
    return ClientKeyOf(text);
}

}  // namespace ravel
