// The SDL2 backend: a real desktop window showing the emulated display scaled
// by a whole-number zoom, or the whole screen showing it scaled by the largest
// whole factor that fits, centred on black. Implements: the clock, waiting on
// SDL events with a wake event for other threads, desktop keys mapped to the
// phone's virtual keys, mouse releases and lifted fingers as taps on the
// display pixel under them, the turn key, the close button, and sound
// playback of WAVE images.
#pragma once

#include "platform/device/Backend.h"

#include <memory>
#include <string>

namespace platform {

enum class WindowMode {
    WINDOWED,   // a window of the display's size times the zoom
    FULLSCREEN, // the whole screen; the zoom is not used
};

class SdlBackend : public Backend {
public:
    // None, with the reason in error, when no window can be opened (no display).
    static std::unique_ptr<SdlBackend> create(int32_t displayWidth, int32_t displayHeight, int32_t zoom,
                                              std::string& error, WindowMode mode = WindowMode::WINDOWED);
    ~SdlBackend() override;

    int64_t now() override;
    int32_t minuteOfDay() override;
    void sleep(int64_t milliseconds) override;
    void wait(std::optional<int64_t> deadline, std::vector<InputEvent>& events) override;
    void poll(std::vector<InputEvent>& events) override;
    void wake() override;
    void present(const Bitmap& display) override;
    void applicationShown(bool raise) override;
    void applicationHidden() override;
    void setTitle(const std::string& title) override;
    void setIcon(const Bitmap& icon) override;
    void playSound(std::span<const uint8_t> wave) override;
    void stopSound() override;

    struct State;

private:
    explicit SdlBackend(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The key that turns the display.
constexpr const char* ROTATE_KEY_NAME = "F12";

} // namespace platform
