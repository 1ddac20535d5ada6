// The first step of an identification: three seconds of countdown with a
// picture that asks the user to hold the phone near the music, then the start
// sound and the recording, begun on a record thread, while a waveform strip
// scrolls. A full recording leads to the sending screen, one that cannot start
// to the message screen; the back key or the left soft key cancels.
#pragma once

#include "audio/RecordThread.h"
#include "platform/drawing/Bitmap.h"
#include "ui/Screen.h"

#include <cstdint>

namespace harklet {

class ListeningScreen : public Screen {
public:
    static constexpr uint32_t COUNTDOWN_TIMER = 100;
    static constexpr uint32_t ANIMATION_TIMER = 101;
    static constexpr uint32_t COUNTDOWN_MILLISECONDS = 3000;
    static constexpr uint32_t ANIMATION_MILLISECONDS = 100;
    // Pixels the strip moves left at every animation tick.
    static constexpr int32_t SCROLL_STEP = 15;

    static constexpr int32_t PHASE_COUNTDOWN = 0;
    static constexpr int32_t PHASE_LISTENING = 1;
    static constexpr int32_t PHASE_FINISHED = 2;

    ListeningScreen(platform::Instance instance, platform::Window* window);
    ~ListeningScreen() override;

    void paint(platform::PaintStruct& ps, const platform::Rect& rc) override;
    int32_t onKey(uint32_t key, int32_t keyData) override;
    void onTimer(uint32_t id, int32_t param) override;
    void onUserMessage() override;
    void onShow() override;
    void onHide() override;

    // Abandons the countdown or the recording and returns to the main menu.
    void cancelRecording();
    // The capture device's completion notice; it arrives whether or not this
    // screen is current. It lets the recorder finish the recording, unless a
    // cancel stopped that one already, and then decides where to go.
    void recordingFinished();
    // Waits until no record thread is still starting a recording: the end of
    // the run calls it before it deletes the recorder and this screen.
    void waitForRecordThread() { recordThread.wait(); }

    // How many copies of a strip this wide cover a display this wide while it scrolls.
    static int32_t stripCopies(int32_t displayWidth, int32_t stripWidth);

    int32_t currentPhase() const { return phase; }
    int32_t currentScrollOffset() const { return scrollOffset; }

private:
    bool cancelled = false;
    // While the recording hands over to the sending screen.
    bool handingOver = false;
    // Starts each showing's recording and keeps it to its showing.
    RecordThread recordThread;
    platform::BitmapHandle captionImage;
    platform::BitmapHandle promptImage;
    platform::BitmapHandle stripImage;
    platform::BitmapHandle bannerImage;
    platform::BitmapHandle logoImage;
    platform::BitmapHandle cancelImage;
    platform::BitmapSize captionSize;
    platform::BitmapSize promptSize;
    platform::BitmapSize stripSize;
    platform::BitmapSize bannerSize;
    platform::BitmapSize logoSize;
    platform::BitmapSize cancelSize;
    int32_t phase = PHASE_COUNTDOWN;
    int32_t scrollOffset = 0;
};

} // namespace harklet
