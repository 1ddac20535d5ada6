// A text too wide for its place scrolls sideways, driven by two of its screen's
// timers: a short first pause, then steps of 3 pixels every 200 ms until its end
// has shown, a pause of 1 s, and the text held still at its start for another
// second before the next pass. The screen keeps the text's offset and overflow
// (how far it runs past its place, from the last paint) in fields of its own,
// which the helper is given.
#pragma once

#include "platform/window/Window.h"

#include <cstdint>

namespace harklet {

class ScrollingText {
public:
    static constexpr uint32_t FIRST_PAUSE_MILLISECONDS = 100;
    static constexpr uint32_t STEP_MILLISECONDS = 200;
    static constexpr uint32_t PAUSE_MILLISECONDS = 1000;
    // The pause handler holds the text still this long before the next pass.
    static constexpr uint32_t PAUSE_WAIT_MILLISECONDS = 1000;
    static constexpr int32_t STEP_PIXELS = 3;

    // Whether each step asks for a redraw (a text beside another that does
    // need not).
    enum class Steps { REDRAW, QUIET };

    // With `enabled`, the text steps only while it is true, and the end of a
    // pass clears it: the text then scrolls through once while it stays false.
    ScrollingText(uint32_t pauseTimer, uint32_t stepTimer, Steps steps, int32_t& offset, int32_t& overflow,
                  bool* enabled = nullptr);

    // Arms the first pause, from the start of the text.
    void restart(platform::Window* window);
    // Stops both timers; the text is back at its start.
    void stop(platform::Window* window);
    // Handles one of its own timers; false for any other id.
    bool onTimer(platform::Window* window, uint32_t id);

private:
    uint32_t pauseTimer_;
    uint32_t stepTimer_;
    Steps steps_;
    int32_t& offset_;
    int32_t& overflow_;
    bool* enabled_;
};

} // namespace harklet
