// Device and system identity: osver, the disk identity from fixture sysfs trees, the adapter address list,
// the login fingerprint and the two device keys.
#include "platform/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;
using os::AdapterInfo;
using os::AtaIdentify;

// Missing parent folders are created first, so fixture files can sit deep in a fresh tree. Binary
// mode keeps page bytes, NULs included, unchanged.
void WriteFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// IDENTIFY data whose serial (words 10-19) and model (words 27-46) are the texts, blank-padded, each word
// high byte first as a drive sends them.
AtaIdentify Identify(const std::string& serial, const std::string& model) {
    AtaIdentify data{};
    // Padding to 2*words blanks fills the whole word range and cuts longer texts. Each character
    // pair is swapped: for serial "AB", byte 20 gets 'B' and byte 21 gets 'A'.
    auto put = [&data](size_t firstWord, size_t words, std::string text) {
        text.resize(2 * words, ' ');
        for (size_t i = 0; i < words; ++i) {
            data[2 * (firstWord + i)] = static_cast<uint8_t>(text[2 * i + 1]);
            data[2 * (firstWord + i) + 1] = static_cast<uint8_t>(text[2 * i]);
        }
    };
    // Words 10 to 19 hold 20 serial characters, and words 27 to 46 hold 40 model characters.
    put(10, 10, serial);
    put(27, 20, model);
    return data;
}

// The ATA information page (0x89) holding data at offset 60.
std::string Vpd89(const AtaIdentify& data) {
    // Only byte 1, the page code, is set in the 60-byte header. The whole identify block is copied
    // in from offset 60.
    std::string page(60, '\0');
    page[1] = '\x89';
    page.append(reinterpret_cast<const char*>(data.data()), data.size());
    return page;
}

// The unit serial number page (0x80).
std::string Vpd80(const std::string& serial) {
    // Byte 1 holds the page code and byte 3 the serial length, so this helper only fits serials of
    // up to 255 bytes.
    std::string page = {'\0', '\x80', '\0', static_cast<char>(serial.size())};
    return page + serial;
}

// Fixture trees copy the sysfs layout: disks under block/<name> with a device subfolder, and
// firmware texts under class/dmi/id.
class IdentityTest : public test::IsolatedTest {
  protected:
    // A sysfs tree under the test's root; disks and DMI texts are added by the test.
    std::string Tree(const std::string& name) {
        std::string root = root_ + "/" + name;
        fs::create_directories(root);
        return root;
    }
    static void Disk(const std::string& sysfs, const std::string& disk, const std::string& file,
                     const std::string& bytes) {
        // The device folder is made even when no file is given, because a block entry without it
        // is not taken as a disk.
        fs::create_directories(sysfs + "/block/" + disk + "/device");
        if (!file.empty()) {
            WriteFile(sysfs + "/block/" + disk + "/" + file, bytes);
        }
    }
    // Each text ends in a newline, as sysfs files do, so the reader has to trim it. The board name
    // is fixed, so trees differ only in date and version.
    static void Dmi(const std::string& sysfs, const std::string& date, const std::string& version) {
        WriteFile(sysfs + "/class/dmi/id/bios_date", date + "\n");
        WriteFile(sysfs + "/class/dmi/id/bios_version", version + "\n");
        WriteFile(sysfs + "/class/dmi/id/board_name", "Board\n");
    }
    // The second source is left empty, so only the sysfs tree feeds the readers.
    static IdentitySources Sources(const std::string& sysfs) { return IdentitySources{sysfs, ""}; }
};

// Each case builds its own tree and gives the serial and model the reader must return. The cases
// move from several sources on one disk, to disk order, to devices that must be rejected.
TEST_F(IdentityTest, DiskIdentityTakesTheFirstAcceptedSourceInOrder) {
    struct Case {
        const char* label;
        std::string tree;
        std::string serial;
        std::string model;
    };
    std::vector<Case> cases;

    std::string t = Tree("identify");
    // Both the IDENTIFY page and page 0x80 exist. IDENTIFY is used, and the leading blanks of its
    // right-justified serial are trimmed.
    Disk(t, "sda", "device/vpd_pg89", Vpd89(Identify("     WD-WCC4E1234567", "WDC WD10EZEX-00BN5A0")));
    Disk(t, "sda", "device/vpd_pg80", Vpd80("PAGE80"));
    cases.push_back(
        {"IDENTIFY first, right-justified serial trimmed", t, "WD-WCC4E1234567", "WDC WD10EZEX-00BN5A0"});

    // An all-blank IDENTIFY serial is refused, so the serial comes from page 0x80, trimmed. The
    // model then comes from the sysfs model file, not from the refused IDENTIFY data.
    t = Tree("blank-identify");
    Disk(t, "sda", "device/vpd_pg89", Vpd89(Identify("", "BLANK MODEL")));
    Disk(t, "sda", "device/vpd_pg80", Vpd80("  Z1D2E3F4  "));
    Disk(t, "sda", "device/model", "ST1000DM003-1ER1  \n");
    cases.push_back({"blank IDENTIFY serial: next source", t, "Z1D2E3F4", "ST1000DM003-1ER1"});

    // NVMe disks have no pages here, only serial and model files, each trimmed of blanks and the
    // newline.
    t = Tree("nvme");
    Disk(t, "nvme0n1", "device/serial", "  S4EWNX0N123456   \n");
    Disk(t, "nvme0n1", "device/model", "Samsung SSD 970 EVO Plus 500GB           \n");
    cases.push_back({"NVMe", t, "S4EWNX0N123456", "Samsung SSD 970 EVO Plus 500GB"});

    // This disk keeps its serial directly in its block folder, with no newline. There is no model
    // file, so the model comes back empty.
    t = Tree("virtio");
    Disk(t, "vda", "serial", "vm-disk-0042");
    cases.push_back({"virtio has no model", t, "vm-disk-0042", ""});

    // sda has only a sysfs serial, and sdb only page 0x80. Page 0x80 is searched across all disks
    // before any sysfs serial.
    t = Tree("source-order");
    Disk(t, "sda", "device/serial", "SYSFSSERIAL\n");
    Disk(t, "sdb", "device/vpd_pg80", Vpd80("PAGESERIAL"));
    Disk(t, "sdb", "device/model", "Second\n");
    cases.push_back({"page 0x80 of any disk before the sysfs serial", t, "PAGESERIAL", "Second"});

    // The disks are created out of name order. sda's serial starts with a hyphen and is refused,
    // so sdb's page wins over sdc's.
    t = Tree("disk-order");
    Disk(t, "sdb", "device/vpd_pg80", Vpd80("SECONDDISK"));
    Disk(t, "sda", "device/vpd_pg80", Vpd80("-not-accepted"));
    Disk(t, "sdc", "device/vpd_pg80", Vpd80("THIRDDISK"));
    cases.push_back({"disks in name order, unaccepted skipped", t, "SECONDDISK", ""});

    // Each of these virtual block device names carries a serial that must not be used.
    t = Tree("excluded");
    for (const char* disk : {"loop0", "ram0", "sr0", "dm-0", "md0", "nbd0", "zram0"}) {
        Disk(t, disk, "device/serial", "EXCLUDED\n");
    }
    // sdz has a serial but no device folder, so it is not a disk either, and the whole case yields
    // nothing.
    fs::create_directories(t + "/block/sdz");  // no device entry: not a disk
    WriteFile(t + "/block/sdz/serial", "NODEVICE\n");
    cases.push_back({"virtual block devices", t, "", ""});

    // A control byte rejects the whole serial rather than being stripped out.
    t = Tree("unprintable");
    Disk(t, "sda", "device/serial", std::string("AB\x01", 3) + "CD\n");
    cases.push_back({"non-printable serial", t, "", ""});

    // A tree that does not exist gives a false result and empty texts.
    cases.push_back({"missing tree", root_ + "/no-such-tree", "", ""});

    for (const auto& c : cases) {
        // Both outputs start as "stale", so the checks prove the reader clears them even when it
        // returns false.
        std::string serial = "stale";
        std::string model = "stale";
        // True exactly when a serial is expected.
        EXPECT_EQ(ReadDiskIdentity(Sources(c.tree), serial, model), !c.serial.empty()) << c.label;
        EXPECT_EQ(serial, c.serial) << c.label;
        EXPECT_EQ(model, c.model) << c.label;
    }
}

// A serial is accepted when it has a non-blank character and the first non-blank character is not
// a hyphen. Trailing blanks, and up to 19 leading blanks, are allowed.
TEST(IdentityTextTest, SerialAcceptanceAndIdentifyTexts) {
    EXPECT_TRUE(IsAcceptedSerial("A"));
    EXPECT_TRUE(IsAcceptedSerial("7   "));
    EXPECT_TRUE(IsAcceptedSerial(std::string(19, ' ') + "9"));
    EXPECT_FALSE(IsAcceptedSerial(std::string(19, ' ') + "-"));
    EXPECT_FALSE(IsAcceptedSerial("-abc"));
    EXPECT_FALSE(IsAcceptedSerial(""));

    std::string serial;
    std::string model;
    // The conversion undoes the byte swap and drops the trailing blank padding, but keeps leading
    // blanks.
    TextsFromAtaIdentify(Identify("   ABC", "Model X"), serial, model);
    EXPECT_EQ(serial, "   ABC");  // leading blanks kept for the acceptance test
    EXPECT_EQ(model, "Model X");

    // Any control byte empties the text. Otherwise blanks are trimmed at both ends and inner
    // spaces are kept.
    EXPECT_EQ(CleanDeviceText("ab\x01"
                              "cd"),
              "");
    EXPECT_EQ(CleanDeviceText("  abc def  "), "abc def");
}

// The test builds the drive's bytes, then the layout the HDIO_GET_IDENTITY ioctl delivers, and
// checks that AtaIdentifyFromHdio restores the drive's bytes exactly.
TEST(IdentityTextTest, IoctlIdentifyDataReadsAsTheDriveSentIt) {
    // Drive data with a serial, firmware revision, model and a few numeric words.
    AtaIdentify drive = Identify("  WD-WCC4E1234567", "WDC WD10EZEX-00BN5A0");
    // The firmware revision fills words 23 to 26, swapped within each word like the serial and
    // model.
    const std::string firmware = "01.01A01";
    for (size_t i = 0; i < 4; ++i) {
        drive[2 * (23 + i)] = static_cast<uint8_t>(firmware[2 * i + 1]);
        drive[2 * (23 + i) + 1] = static_cast<uint8_t>(firmware[2 * i]);
    }
    // Numeric words get different bytes in each half, so a wrong swap would show. Word 0 reads
    // natively as 0x0C5A.
    drive[0] = 0x5A;
    drive[1] = 0x0C;
    drive[166] = 0x69;  // word 83
    drive[167] = 0x74;
    drive[510] = 0xA5;  // word 255

    // What HDIO_GET_IDENTITY hands over: numbers in the processor's order, the three texts in reading order.
    uint16_t words[os::kAtaIdentifySize / 2] = {};
    for (size_t i = 0; i < os::kAtaIdentifySize / 2; ++i) {
        // Each word is assembled low byte first, so on a little-endian processor the numeric
        // words' bytes match the drive bytes.
        words[i] = static_cast<uint16_t>(drive[2 * i] | (drive[2 * i + 1] << 8));
    }
    auto* bytes = reinterpret_cast<uint8_t*>(words);
    // These are the inclusive word ranges of serial, firmware and model. Inside them the bytes are
    // put back in reading order, unlike the numeric words.
    const std::pair<size_t, size_t> texts[] = {{10, 19}, {23, 26}, {27, 46}};
    for (const auto& [first, last] : texts) {
        for (size_t w = first; w <= last; ++w) {
            bytes[2 * w] = drive[2 * w + 1];
            bytes[2 * w + 1] = drive[2 * w];
        }
    }

    AtaIdentify out{};
    // The conversion must treat text words and numeric words differently to match, which is why
    // both kinds were set above.
    os::AtaIdentifyFromHdio(words, out);
    EXPECT_EQ(out, drive);
    std::string serial;
    std::string model;
    TextsFromAtaIdentify(out, serial, model);
    EXPECT_EQ(serial, "  WD-WCC4E1234567");
    EXPECT_EQ(model, "WDC WD10EZEX-00BN5A0");
}

// Only the leading numbers of the release count. Up to three are kept, with missing ones set to 0,
// and "_0.0" is added. An eleven-digit number is cut to its first nine digits. An empty release,
// or one starting with a letter, gives empty.
TEST(OSVersionTest, KernelReleaseGivesTheOsverText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"6.1.0-18-amd64", "6.1.0_0.0"},
        {"5.15.153.1-microsoft-standard-WSL2", "5.15.153_0.0"},
        {"6.8", "6.8.0_0.0"},
        {"4", "4.0.0_0.0"},
        {"10.20.30", "10.20.30_0.0"},
        {"99999999999.1.2", "999999999.1.2_0.0"},
        {"", ""},
        {"v6.1", ""},
    };
    for (const auto& [release, osver] : cases) {
        EXPECT_EQ(OSVersionFromRelease(release), osver) << release;
    }
    // The running system's text is non-empty, ends in "_0.0", and stays the same on a second call.
    const std::string running = GetOSVersionText();
    EXPECT_FALSE(running.empty());
    EXPECT_EQ(running.substr(running.size() - 4), "_0.0");
    EXPECT_EQ(GetOSVersionText(), running);
}

// The name is the description up to its first space, so "veth1 Virtual" gives veth1. The address
// length follows the vector, so an empty vector means no hardware address.
AdapterInfo Adapter(const std::string& description, std::vector<uint8_t> mac, const std::string& ip,
                    const std::string& mask, const std::string& gateway) {
    AdapterInfo a;
    a.name = description.substr(0, description.find(' '));
    a.description = description;
    std::copy(mac.begin(), mac.end(), a.hardwareAddress.begin());
    a.hardwareAddressLength = mac.size();
    a.ipAddress = ip;
    a.ipMask = mask;
    a.gateway = gateway;
    return a;
}

// The expected text sets the order: adapter hardware addresses, each disk's serial and model bytes
// as stored without their blank padding, the processor's feature flags and vendor text, then the
// firmware text, all as upper-case hex. Only eth0 and veth1 contribute addresses.
TEST(HardwareFingerprintTest, BuildsAdaptersDisksProcessorAndFirmwareInOrder) {
    FingerprintParts parts;
    parts.adaptersRead = true;
    parts.adapters = {
        Adapter("eth0", {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, "192.168.1.5", "255.255.255.0", "192.168.1.1"),
        Adapter("wlan0", {0x11, 0x11, 0x11, 0x11, 0x11, 0x11}, "10.0.0.5", "255.255.255.0", ""),
        Adapter("ppp0", {}, "10.64.0.1", "255.255.255.255", "10.64.0.1"),
        Adapter("tun0", {}, "10.65.0.2", "255.255.255.255", "10.65.0.1"),
        Adapter("veth1 Virtual", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, "172.17.0.2", "255.255.0.0",
                "172.17.0.1"),
    };
    parts.disks = {Identify("AB12", "M1")};
    // The flags 0x178BFBFF appear low byte first as FFFB8B17.
    parts.cpu = os::CpuIdentity{0x178BFBFF, {'A', 'u', 't', 'h', 'e', 'n', 't', 'i', 'c', 'A', 'M', 'D'}};
    parts.firmware = "03/14/2019";

    const std::string expected = std::string("525400123456") + "AABBCCDDEEFF" +
                                 "4241"
                                 "3231"      // serial words "AB12", high byte first, as they lie
                                 "314D"      // model "M1"
                                 "FFFB8B17"  // feature flags, little-endian
                                 "41757468656E746963414D44"  // "AuthenticAMD"
                                 "30332F31342F32303139";     // "03/14/2019"
    EXPECT_EQ(BuildHardwareFingerprint(parts), expected);

    // Without a successful adapter read the whole fingerprint is empty, not just its adapter part.
    parts.adaptersRead = false;
    EXPECT_EQ(BuildHardwareFingerprint(parts), "");
}

// Each adapter adds 6 raw bytes, and 682 of them reach 4092. The 4092 bytes are already past the
// disk limit, so DISK adds nothing. No processor or firmware data is set.
TEST(HardwareFingerprintTest, AdapterAndDiskPartsStopAtTheirLimits) {
    FingerprintParts parts;
    parts.adaptersRead = true;
    const auto eth = Adapter("eth0", {1, 2, 3, 4, 5, 6}, "10.0.0.2", "255.0.0.0", "10.0.0.1");
    parts.adapters.assign(700, eth);
    parts.disks = {Identify("DISK", "")};
    // 682 adapters make 4092 bytes; the next would reach 4096. No disk data after 1004 bytes.
    EXPECT_EQ(BuildHardwareFingerprint(parts).size(), 2u * 4092);

    parts.adapters.assign(167, eth);  // 1002 bytes: the first disk still counts, the second not
    parts.disks = {Identify("DISK1", "M"), Identify("DISK2", "M")};
    const std::string fingerprint = BuildHardwareFingerprint(parts);
    // 167 adapters give 1002 bytes. The first disk adds its serial in whole words, 6 bytes for
    // five characters, plus 2 for "M", reaching 1010. That is past 1004, so the second disk is
    // dropped.
    EXPECT_EQ(fingerprint.size(), 2u * (1002 + 6 + 2));
}

// The date is chosen only in the slash form shown and without control bytes. Otherwise the version
// is used, and failing that the board name. A version holding only a DEL byte is unprintable and
// gives nothing.
TEST(HardwareFingerprintTest, FirmwareTextChoice) {
    struct Case {
        const char* date;
        const char* version;
        const char* board;
        const char* chosen;
    };
    const std::vector<Case> cases = {
        {"03/14/2019", "F12", "Z390", "03/14/2019"},
        {"2019-03-14", "F12", "Z390", "F12"},
        {"03/14/2019\x01", "F12", "Z390", "F12"},
        {"", "", "Z390", "Z390"},
        {"", "\x7F", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseFirmwareText(c.date, c.version, c.board), c.chosen) << c.date << "|" << c.version;
    }
    // A 128-character version is passed over in favour of the board name.
    EXPECT_EQ(ChooseFirmwareText("", std::string(128, 'v'), "B"), "B");
}

// eth0 and eth1 are listed and the other two left out. Each entry is upper-case hyphenated hex
// followed by a space, 18 characters. eth1 counts even with a zero address.
TEST(AdapterAddressListTest, ListsNonVirtualAdaptersUpToSixteen) {
    std::vector<AdapterInfo> adapters = {
        Adapter("eth0", {0x52, 0x54, 0x00, 0x0a, 0xbc, 0xde}, "10.0.0.2", "255.0.0.0", ""),
        Adapter("br0 Virtual", {1, 1, 1, 1, 1, 1}, "10.0.0.3", "255.0.0.0", "10.0.0.1"),
        Adapter("wg0 Virtual", {}, "10.0.0.4", "255.0.0.0", ""),
        Adapter("eth1", {0, 1, 2, 3, 4, 5}, "0.0.0.0", "0.0.0.0", ""),
    };
    EXPECT_EQ(AdapterAddressListText(adapters), "52-54-00-0A-BC-DE 00-01-02-03-04-05 ");
    // Twenty copies give sixteen 18-character entries, so the list stops at sixteen.
    adapters.assign(20, adapters[3]);
    EXPECT_EQ(AdapterAddressListText(adapters).size(), 16u * 18);
    EXPECT_EQ(AdapterAddressListText({}), "");
}

// Tree b differs from a only in the disk serial, and tree c only in the BIOS date. Each difference
// must change the key.
TEST_F(IdentityTest, LoginKeyIsStablePerTreeDifferentBetweenTreesAndNeverFails) {
    const std::string a = Tree("machine-a");
    Disk(a, "sda", "device/vpd_pg89", Vpd89(Identify("SERIAL-A", "MODEL")));
    Dmi(a, "03/14/2019", "F12");
    const std::string b = Tree("machine-b");
    Disk(b, "sda", "device/vpd_pg89", Vpd89(Identify("SERIAL-B", "MODEL")));
    Dmi(b, "03/14/2019", "F12");
    const std::string c = Tree("machine-c");
    Disk(c, "sda", "device/vpd_pg89", Vpd89(Identify("SERIAL-A", "MODEL")));
    Dmi(c, "11/02/2021", "F12");

    const std::string keyA = GetLoginClientKey(Sources(a));
    ASSERT_EQ(keyA.size(), 32u);
    // The key is 32 lower-case hex digits.
    EXPECT_EQ(keyA.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(GetLoginClientKey(Sources(a)), keyA);
    EXPECT_NE(GetLoginClientKey(Sources(b)), keyA);
    EXPECT_NE(GetLoginClientKey(Sources(c)), keyA);
    // The login key is the MD5 of the fingerprint text itself.
    EXPECT_EQ(test::Md5Hex(GetHardwareFingerprint(Sources(a))), keyA);

    // The disk and firmware texts of tree a are in its fingerprint.
    const std::string fingerprint = GetHardwareFingerprint(Sources(a));
    EXPECT_NE(fingerprint.find("30332F31342F32303139"), std::string::npos);  // "03/14/2019"

    // With no tree at all a key still comes back. It is the same on each call and differs from
    // a's.
    const std::string missing = GetLoginClientKey(Sources(root_ + "/no-such-tree"));
    EXPECT_EQ(missing.size(), 32u);
    EXPECT_NE(missing, keyA);
    EXPECT_EQ(GetLoginClientKey(Sources(root_ + "/no-such-tree")), missing);
}

// nvme0n1 sorts first and takes one of the four disk slots, though it gives no IDENTIFY data. Only
// sda to sdc then contribute, and sdd falls outside.
TEST_F(IdentityTest, FingerprintDisksComeFromTheFirstFourDisksOnly) {
    const std::string t = Tree("five-disks");
    Disk(t, "nvme0n1", "device/serial", "NVMESERIAL\n");  // first in order, no IDENTIFY data
    for (const char* disk : {"sda", "sdb", "sdc", "sdd"}) {
        Disk(t, disk, "device/vpd_pg89", Vpd89(Identify(std::string("SERIAL-") + disk, "MODEL")));
    }
    const auto parts = ReadFingerprintParts(Sources(t));
    ASSERT_EQ(parts.disks.size(), 3u);
    std::string serial;
    std::string model;
    TextsFromAtaIdentify(parts.disks.back(), serial, model);
    EXPECT_EQ(serial, "SERIAL-sdc");
}

// The key is the MD5 of the serial followed directly by the model, with no separator. With no
// disk, it is the digest of the empty text. With the flag set, the adapter list text is appended
// before hashing.
TEST_F(IdentityTest, VpnKeyHashesSerialModelAndOptionallyTheAdapterList) {
    const std::string a = Tree("vpn");
    Disk(a, "nvme0n1", "device/serial", "S4EWNX0N123456\n");
    Disk(a, "nvme0n1", "device/model", "Samsung SSD\n");
    EXPECT_EQ(getClientKey(false, Sources(a)), test::Md5Hex("S4EWNX0N123456Samsung SSD"));
    EXPECT_EQ(getClientKey(false, Sources(root_ + "/no-such-tree")), test::Md5Hex(""));

    std::vector<AdapterInfo> adapters;
    // This reads the test machine's live adapters, so the expected digest follows whatever network
    // it runs on.
    ASSERT_EQ(os::ReadAdapterList(adapters), 0);
    EXPECT_EQ(getClientKey(true, Sources(a)),
              test::Md5Hex("S4EWNX0N123456Samsung SSD" + AdapterAddressListText(adapters)));

    // The process-wide key is one 32-digit digest, the same at every call.
    const std::string held = getClientKey(true);
    EXPECT_EQ(held.size(), 32u);
    EXPECT_EQ(getClientKey(true), held);
}

}  // namespace
}  // namespace ravel
