// Device and system identity sent to the service: the osver text, the login device key (a digest of the
// machine's adapters, disks, processor and firmware) and the VPN device key (disk serial and model, adapter
// addresses). Stable on one machine, different between machines, never failing: a source that cannot be
// read is left out. Link the library ravel_platform_identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/adapters.h"
#include "platform/linux/cpu_id.h"
#include "platform/linux/disk_identity.h"

namespace ravel {

// Where the hardware is read: sysfs (disks, DMI texts) and the device folder (the IDENTIFY ioctl, root
// only). Tests point them at fixture trees; an empty devRoot skips the ioctl.
struct IdentitySources {
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
};

// --- osver -------------------------------------------------------------------------------------------------

// The osver text of the running kernel, "major.minor.patch_0.0" ("6.1.0_0.0"); read on first use and kept
// while non-empty. Any thread.
std::string GetOSVersionText();

// The osver text of a kernel release text: its first three numbers (0 for a missing one), then "_0.0".
// Empty when the text does not start with a digit. Pure.
std::string OSVersionFromRelease(std::string_view release);

// --- login device key --------------------------------------------------------------------------------------

// The login device key: the MD5 digest (32 lowercase hex digits) of the fingerprint text, read anew at
// every call, so an adapter that gains or loses its gateway changes it. Without any source it is the digest
// of the empty text. Any thread.
std::string GetLoginClientKey();
std::string GetLoginClientKey(const IdentitySources& sources);

// What the fingerprint is built from, as read from the machine.
struct FingerprintParts {
    bool adaptersRead = false;              // false: the adapter list could not be read
    std::vector<os::AdapterInfo> adapters;  // in the system's order
    std::vector<os::AtaIdentify> disks;     // IDENTIFY data of those of the first four disks that gave it
    std::optional<os::CpuIdentity> cpu;     // none when the instruction is missing
    std::string firmware;                   // the chosen firmware text (ChooseFirmwareText), or empty
};

// Reads the parts from the machine (adapters from the calling thread's network namespace). Any thread.
FingerprintParts ReadFingerprintParts(const IdentitySources& sources);

// The fingerprint text: the bytes below, each as two uppercase hex digits. Empty when the adapters could
// not be read. Pure.
//   adapters with a gateway, in order: their hardware address bytes, except a point-to-point link (address
//   equal to its gateway, mask 255.255.255.255), until the bytes would reach 4096;
//   each disk: words 10-19 (serial) then 27-46 (model) as they lie, trailing blanks left out, while the
//   bytes so far are at most 1004;
//   the processor: the feature flags (4 bytes, little-endian), then the 12-character vendor text;
//   the firmware text.
std::string BuildHardwareFingerprint(const FingerprintParts& parts);

// The fingerprint text of the machine: BuildHardwareFingerprint(ReadFingerprintParts(sources)).
std::string GetHardwareFingerprint(const IdentitySources& sources);

// The firmware text of the fingerprint: the BIOS date when its characters 2 and 5 (from 0) are '/', else the
// BIOS version, else the board name; a candidate must be 1 to 127 printable characters. Empty when none
// passes. Pure.
std::string ChooseFirmwareText(std::string_view biosDate, std::string_view biosVersion,
                               std::string_view boardName);

// --- VPN device key ----------------------------------------------------------------------------------------

// The VPN device key: the MD5 digest of disk serial, disk model and, with includeAdapterList, the adapter
// address list. Each part is read on first use (again while it is empty) and then held. Logs
// "getClientKey:%s" (level 2). Any thread.
std::string getClientKey(bool includeAdapterList);
// The same key read anew from sources (disks) and the calling thread's adapters, nothing held. Any thread.
std::string getClientKey(bool includeAdapterList, const IdentitySources& sources);

// The process-wide disk identity, read from the machine while the held serial or model is empty. Any
// thread.
void GetDiskIdentity(std::string& serial, std::string& model);

// Reads the disk identity without holding it: the first accepted identity of these sources, each tried on
// every disk (at most 16) before the next: IDENTIFY data; the unit serial number page with the model text;
// the NVMe or virtio serial with the model text. Serial and model are trimmed of blanks. False (both
// empty) when no disk gives an accepted identity. Any thread.
bool ReadDiskIdentity(const IdentitySources& sources, std::string& serial, std::string& model);

// Serial (words 10-19) and model (words 27-46) of IDENTIFY data, each word high byte first, cut at a NUL,
// trailing blanks removed (leading blanks kept). Pure.
void TextsFromAtaIdentify(const os::AtaIdentify& data, std::string& serial, std::string& model);

// True when a serial identifies a disk: its first or twentieth character is an ASCII letter or digit. Pure.
bool IsAcceptedSerial(std::string_view serial);

// A serial or model text of a sysfs source: blanks trimmed; empty when a non-printable character stands
// before its end. Pure.
std::string CleanDeviceText(std::string_view text);

// The process-wide adapter address list (AdapterAddressListText of the machine's adapters), read on first
// use and again while it is empty. Any thread.
std::string GetAdapterAddressList();

// "%02X-%02X-%02X-%02X-%02X-%02X " (the first six hardware address bytes) for every adapter whose
// description does not contain "Virtual", at most 16 entries, concatenated. Pure.
std::string AdapterAddressListText(const std::vector<os::AdapterInfo>& adapters);

}  // namespace ravel
