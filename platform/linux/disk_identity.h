// Disk identity sources: the disks of sysfs, their ATA IDENTIFY data, unit serial numbers and models.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravel::os {

inline constexpr size_t kAtaIdentifySize = 512;
// The 256 words of ATA IDENTIFY DEVICE data as the drive sends them (each word little-endian).
using AtaIdentify = std::array<uint8_t, kAtaIdentifySize>;

// The disks under <sysfsRoot>/block, in name order, that stand for a device (they have a "device" entry)
// and are not loop, RAM, optical, floppy, device-mapper, software-RAID or network block devices. At most
// maxDisks. Empty when the folder cannot be read.
std::vector<std::string> ListDisks(const std::string& sysfsRoot, size_t maxDisks);

// The IDENTIFY data of disk: HDIO_GET_IDENTITY on <devRoot>/<disk> (root or the disk group; an empty
// devRoot skips it), else the ATA information page <sysfsRoot>/block/<disk>/device/vpd_pg89, which everyone
// may read. Both carry the data the kernel read from the drive. False when neither gives it (NVMe, virtio
// and SCSI disks, or no permission).
bool ReadAtaIdentify(const std::string& sysfsRoot, const std::string& devRoot, const std::string& disk,
                     AtaIdentify& out);

// The IDENTIFY data of a HDIO_GET_IDENTITY buffer (256 words in the processor's order): the kernel has
// already turned the serial (words 10-19), firmware (23-26) and model (27-46) into texts in reading order,
// so those words are put back as the drive sends them. Pure.
void AtaIdentifyFromHdio(const uint16_t (&words)[kAtaIdentifySize / 2], AtaIdentify& out);

// The IDENTIFY data inside an ATA information VPD page (page code 0x89): the 512 bytes at offset 60. False
// when the page is another one or too short. Pure.
bool AtaIdentifyFromVpd89(const uint8_t* page, size_t size, AtaIdentify& out);

// The serial number text of a unit serial number VPD page (page code 0x80): the bytes its page length
// names, cut at the end of the data and at a NUL. Empty for another page or a short one. Pure.
std::string SerialFromVpd80(const uint8_t* page, size_t size);

// The serial of the unit serial number page <sysfsRoot>/block/<disk>/device/vpd_pg80; empty when none.
std::string ReadVpdSerial(const std::string& sysfsRoot, const std::string& disk);

// The serial text of device/serial (NVMe) or of serial (virtio) under <sysfsRoot>/block/<disk>, without
// its line break; empty when neither exists.
std::string ReadSysfsSerial(const std::string& sysfsRoot, const std::string& disk);

// The model text of <sysfsRoot>/block/<disk>/device/model, without its line break; empty when missing.
std::string ReadDiskModel(const std::string& sysfsRoot, const std::string& disk);

}  // namespace ravel::os
