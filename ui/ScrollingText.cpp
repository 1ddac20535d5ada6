/*
 * Moves a text by changing an offset that its screen owns, in a cycle of two timers that are never
 * meant to run together. The pause timer resets the offset and starts the step timer; the step
 * timer advances until the overflow is passed, then hands back to the pause timer.
 */
#include "ui/ScrollingText.h"

#include "platform/messages/MessageLoop.h"
#include "platform/threads/Threads.h"

namespace harklet {

using namespace platform;

ScrollingText::ScrollingText(uint32_t pauseTimer, uint32_t stepTimer, Steps steps, int32_t& offset, int32_t& overflow,
                             bool* enabled)
    : pauseTimer_(pauseTimer), stepTimer_(stepTimer), steps_(steps), offset_(offset), overflow_(overflow),
      enabled_(enabled)
{
}

void ScrollingText::restart(Window* window)
{
    stop(window);
    setTimer(window, pauseTimer_, FIRST_PAUSE_MILLISECONDS);
}

void ScrollingText::stop(Window* window)
{
    killTimer(window, pauseTimer_);
    killTimer(window, stepTimer_);
    offset_ = 0;
}

bool ScrollingText::onTimer(Window* window, uint32_t id)
{
    if (id == pauseTimer_) {
        // Timers repeat until killed, so this makes the pause fire once.
        killTimer(window, pauseTimer_);
        offset_ = 0;
        // RDW_UPDATENOW paints the reset text before the sleep blocks this thread.
        redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT | RDW_UPDATENOW);
        platform::sleep(PAUSE_WAIT_MILLISECONDS);
        if (!enabled_ || *enabled_)
            setTimer(window, stepTimer_, STEP_MILLISECONDS);
        return true;
    }
    if (id != stepTimer_)
        return false;
    if (enabled_ && !*enabled_)
        return true;
    offset_ += STEP_PIXELS;
    // With an overflow of 10 the offsets run 3, 6, 9, 12, and the fourth step ends the pass.
    if (offset_ > overflow_) {
        killTimer(window, stepTimer_);
        setTimer(window, pauseTimer_, PAUSE_MILLISECONDS);
        if (enabled_)
            *enabled_ = false;
    }
    if (steps_ == Steps::REDRAW)
        redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
    return true;
}

} // namespace harklet
