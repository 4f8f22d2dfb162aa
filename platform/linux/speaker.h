// The machine's beeper: tones through an input device that can sound them (evdev SND_TONE), or silence on
// a machine without one.
#pragma once

#include <memory>

namespace ravel::os {

class Speaker {
  public:
    virtual ~Speaker() = default;
    // Sounds a tone of hz (0 ends it) until the next call. False when no tone can be sounded.
    virtual bool Tone(unsigned hz) = 0;
    // True when tones reach a device.
    virtual bool Available() const = 0;
};

// The first input device under /dev/input that this process may write and that reports SND_TONE; a speaker
// that sounds nothing when there is none. Any thread; the object is used by one thread at a time.
std::unique_ptr<Speaker> OpenSpeaker();

}  // namespace ravel::os
