// What a backend gives the platform: the clock, waiting for input or a deadline,
// waking from another thread, and showing the display's pixels. Everything else
// in the platform layer is backend-free.
#pragma once

#include "platform/drawing/Bitmap.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct InputEvent {
    enum class Kind {
        KEY_DOWN, // key: a virtual-key code
        KEY_UP,
        TAP,      // x, y: display pixels where the pointer was released
        ROTATE,   // the display turns: width and height swap
        CLOSE,    // the user asks the program to end (desktop close button, signal)
        ACTIVATE, // another start of the program asks this one to come to the front
    };
    Kind kind = Kind::KEY_UP;
    uint32_t key = 0;
    int32_t x = 0;
    int32_t y = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Milliseconds on the platform clock, from an arbitrary start.
    virtual int64_t now() = 0;
    // Minutes since local midnight, for the status bar's clock.
    virtual int32_t minuteOfDay() = 0;
    // The window thread's Sleep.
    virtual void sleep(int64_t milliseconds) = 0;
    // Blocks until input arrives, wake() is called or the deadline (platform
    // clock) passes; appends the input that arrived. With no deadline it waits
    // for input or a wake only. It may return early.
    virtual void wait(std::optional<int64_t> deadline, std::vector<InputEvent>& events) = 0;
    // Collects input that has already arrived, without waiting.
    virtual void poll(std::vector<InputEvent>& events) = 0;
    // Makes a wait() on the window thread return; callable from any thread.
    virtual void wake() = 0;
    // Real work the program waits on began or ended on some thread (RealWork);
    // callable from any thread. A virtual clock follows real time while any
    // is in flight; a real clock needs nothing.
    virtual void realWorkBegun() {}
    virtual void realWorkEnded() {}
    // Shows the display's pixels.
    virtual void present(const Bitmap& display) = 0;
    // The program's window was shown (raise: and asked to come to the front) or hidden.
    virtual void applicationShown(bool raise) {}
    virtual void applicationHidden() {}
    // The desktop window's title and icon, where the backend has a desktop window.
    virtual void setTitle(const std::string& title) {}
    virtual void setIcon(const Bitmap& icon) {}
    // Plays a WAVE image asynchronously; a new sound replaces one still playing.
    virtual void playSound(std::span<const uint8_t> wave) {}
    virtual void stopSound() {}
};

} // namespace platform
