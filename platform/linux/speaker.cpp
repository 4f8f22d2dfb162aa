// The beeper over an evdev input device that reports SND_TONE (the PC speaker's "pcspkr" device).
#include "platform/linux/speaker.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>

#include "platform/linux/process.h"

namespace ravel::os {
namespace {

// Word width in bits of the bitmaps that EVIOCGBIT fills, so bit n lives in word n / kBitsPerLong.
constexpr size_t kBitsPerLong = sizeof(unsigned long) * CHAR_BIT;

// Picks the word, then the bit within it: with 64-bit longs, bit 70 is bit 6 of word 1.
bool TestBit(const unsigned long* bits, unsigned bit) {
    return ((bits[bit / kBitsPerLong] >> (bit % kBitsPerLong)) & 1UL) != 0;
}

// True when fd is a character device that reports the sound event SND_TONE.
bool CanSoundTones(int fd) {
    struct stat info {};
    // Only character devices are asked with ioctl; any other file is rejected first.
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        return false;
    }
    // One more word than EV_MAX / kBitsPerLong, so the bitmap covers every bit up to and including
    // EV_MAX.
    std::array<unsigned long, (EV_MAX / kBitsPerLong) + 1> events{};
    // Event types are checked first, and a device with EV_SND is then asked which sound codes it
    // reports.
    if (::ioctl(fd, EVIOCGBIT(0, sizeof events), events.data()) < 0 || !TestBit(events.data(), EV_SND)) {
        return false;
    }
    std::array<unsigned long, (SND_MAX / kBitsPerLong) + 1> sounds{};
    return ::ioctl(fd, EVIOCGBIT(EV_SND, sizeof sounds), sounds.data()) >= 0 &&
           TestBit(sounds.data(), SND_TONE);
}

class EvdevSpeaker final : public Speaker {
  public:
    explicit EvdevSpeaker(UniqueFd fd) : fd_(std::move(fd)) {}
    // Sends a 0 Hz tone so that a tone still sounding ends with the object.
    ~EvdevSpeaker() override { (void)Tone(0); }
    EvdevSpeaker(const EvdevSpeaker&) = delete;
    EvdevSpeaker& operator=(const EvdevSpeaker&) = delete;

    bool Tone(unsigned hz) override {
        struct input_event event {};
        event.type = EV_SND;
        event.code = SND_TONE;
        // Frequencies above 20000 are sent as 20000; 0 stops the tone.
        event.value = static_cast<int>(hz > 20000 ? 20000 : hz);
        // Succeeds only when the whole input_event was written; with O_NONBLOCK a full queue fails
        // instead of waiting.
        return ::write(fd_.Get(), &event, sizeof event) == static_cast<ssize_t>(sizeof event);
    }
    bool Available() const override { return true; }

  private:
    UniqueFd fd_;
};

class SilentSpeaker final : public Speaker {
  public:
    bool Tone(unsigned /*hz*/) override { return false; }
    bool Available() const override { return false; }
};

}  // namespace

std::unique_ptr<Speaker> OpenSpeaker() {
    DIR* folder = ::opendir("/dev/input");
    if (folder != nullptr) {
        // Entries come in readdir order, and the first event device that opens for writing and
        // passes CanSoundTones is used.
        while (const dirent* entry = ::readdir(folder)) {
            if (std::strncmp(entry->d_name, "event", 5) != 0) {
                continue;
            }
            const std::string path = std::string("/dev/input/") + entry->d_name;
            UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
            if (fd.Valid() && CanSoundTones(fd.Get())) {
                ::closedir(folder);
                return std::make_unique<EvdevSpeaker>(std::move(fd));
            }
        }
        ::closedir(folder);
    }
    // Reached when /dev/input cannot be read or no device qualifies, so the caller always gets an
    // object.
    return std::make_unique<SilentSpeaker>();
}

}  // namespace ravel::os
