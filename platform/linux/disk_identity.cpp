// Disk identity from sysfs and, for root, the HDIO_GET_IDENTITY ioctl.
#include "platform/linux/disk_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/linux/files.h"

namespace ravel::os {
namespace {

// Size limit for the short sysfs texts (serial, model).
constexpr size_t kMaxSysfsText = 256;
constexpr size_t kMaxVpdPage = 4096;
// The 512 IDENTIFY bytes start at byte 60 of the ATA information page, so a usable page has at
// least 572 bytes.
constexpr size_t kVpd89IdentifyOffset = 60;

std::string BlockPath(const std::string& sysfsRoot, const std::string& disk) {
    return sysfsRoot + "/block/" + disk;
}

// A short sysfs text without its trailing line break; empty when missing.
std::string ReadSysfsText(const std::string& path) {
    auto text = ReadWholeFile(path, kMaxSysfsText);
    if (!text) {
        return {};
    }
    // Removes every trailing LF and CR: "ABC\r\n" becomes "ABC".
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
        text->pop_back();
    }
    return *text;
}

bool IsExcludedDisk(std::string_view name) {
    // Prefix matches: "loop0", "dm-3" and "nbd12" are left out, while "sda" and "nvme0n1" are
    // kept.
    static constexpr std::string_view kPrefixes[] = {"loop", "ram", "zram", "sr", "fd", "md", "dm-", "nbd"};
    return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                       [name](std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; });
}

bool IdentifyByIoctl(const std::string& devRoot, const std::string& disk, AtaIdentify& out) {
    if (devRoot.empty()) {
        return false;
    }
    const int fd = open((devRoot + "/" + disk).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    uint16_t words[kAtaIdentifySize / 2] = {};
    // The descriptor is closed whether or not the ioctl worked, and out is written only on
    // success.
    const bool ok = ioctl(fd, HDIO_GET_IDENTITY, words) == 0;
    close(fd);
    if (ok) {
        AtaIdentifyFromHdio(words, out);
    }
    return ok;
}

// Words that HDIO_GET_IDENTITY hands over as texts: serial, firmware revision, model.
bool IsHdioTextWord(size_t word) {
    // Words 10-19 hold the serial and 23-46 the firmware revision and model; every other word is
    // numeric.
    return (word >= 10 && word <= 19) || (word >= 23 && word <= 46);
}

}  // namespace

std::vector<std::string> ListDisks(const std::string& sysfsRoot, size_t maxDisks) {
    std::vector<std::string> disks;
    DIR* dir = opendir((sysfsRoot + "/block").c_str());
    if (dir == nullptr) {
        return disks;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Only names with a "device" entry are kept, so block devices with no device behind them
        // drop out.
        if (name.empty() || name[0] == '.' || IsExcludedDisk(name) ||
            !PathExists(BlockPath(sysfsRoot, name) + "/device")) {
            continue;
        }
        disks.push_back(name);
    }
    closedir(dir);
    // Sorted before truncation, so the kept disks are the first maxDisks names in byte order.
    std::sort(disks.begin(), disks.end());
    if (disks.size() > maxDisks) {
        disks.resize(maxDisks);
    }
    return disks;
}

void AtaIdentifyFromHdio(const uint16_t (&words)[kAtaIdentifySize / 2], AtaIdentify& out) {
    for (size_t i = 0; i < kAtaIdentifySize / 2; ++i) {
        if (IsHdioTextWord(i)) {
            // A text word: its first character lies first in memory; the drive sends it as the high byte.
            uint8_t chars[2];
            // memcpy takes the bytes in memory order on any processor; with the text "AB" in
            // memory, out receives 'B' then 'A'.
            std::memcpy(chars, &words[i], 2);
            out[2 * i] = chars[1];
            out[2 * i + 1] = chars[0];
        } else {
            // Any other word is a number in the processor's order; the drive sends it little-endian.
            out[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
            // Example: the value 0x1234 becomes the bytes 0x34, 0x12.
            out[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
        }
    }
}

bool AtaIdentifyFromVpd89(const uint8_t* page, size_t size, AtaIdentify& out) {
    // page[1] is the page code; shorter pages or another code leave out untouched.
    if (page == nullptr || size < kVpd89IdentifyOffset + kAtaIdentifySize || page[1] != 0x89) {
        return false;
    }
    std::memcpy(out.data(), page + kVpd89IdentifyOffset, kAtaIdentifySize);
    return true;
}

std::string SerialFromVpd80(const uint8_t* page, size_t size) {
    if (page == nullptr || size < 4 || page[1] != 0x80) {
        return {};
    }
    // The page length is big-endian in bytes 2-3, clipped to the bytes read: with 20 bytes read
    // and a length of 32, only 16 are used, then cut at the first NUL.
    const size_t length = std::min<size_t>((static_cast<size_t>(page[2]) << 8) | page[3], size - 4);
    const auto* begin = reinterpret_cast<const char*>(page + 4);
    return std::string(begin, strnlen(begin, length));
}

bool ReadAtaIdentify(const std::string& sysfsRoot, const std::string& devRoot, const std::string& disk,
                     AtaIdentify& out) {
    // The ioctl is tried first; when it fails, out is left unchanged and the sysfs page is tried.
    if (IdentifyByIoctl(devRoot, disk, out)) {
        return true;
    }
    const auto page = ReadWholeFile(BlockPath(sysfsRoot, disk) + "/device/vpd_pg89", kMaxVpdPage);
    return page && AtaIdentifyFromVpd89(reinterpret_cast<const uint8_t*>(page->data()), page->size(), out);
}

std::string ReadVpdSerial(const std::string& sysfsRoot, const std::string& disk) {
    const auto page = ReadWholeFile(BlockPath(sysfsRoot, disk) + "/device/vpd_pg80", kMaxVpdPage);
    return page ? SerialFromVpd80(reinterpret_cast<const uint8_t*>(page->data()), page->size())
                : std::string();
}

std::string ReadSysfsSerial(const std::string& sysfsRoot, const std::string& disk) {
    // The NVMe-style device/serial comes first; the disk's own serial file is read only when that
    // is empty or missing.
    std::string serial = ReadSysfsText(BlockPath(sysfsRoot, disk) + "/device/serial");
    if (serial.empty()) {
        serial = ReadSysfsText(BlockPath(sysfsRoot, disk) + "/serial");
    }
    return serial;
}

std::string ReadDiskModel(const std::string& sysfsRoot, const std::string& disk) {
    return ReadSysfsText(BlockPath(sysfsRoot, disk) + "/device/model");
}

}  // namespace ravel::os
