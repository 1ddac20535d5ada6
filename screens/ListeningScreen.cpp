#include "screens/ListeningScreen.h"

#include "audio/AudioRecorder.h"
#include "core/Log.h"
#include "id/PendingSender.h"
#include "platform/device/RealWork.h"
#include "platform/messages/MessageLoop.h"
#include "platform/resources/Resources.h"
#include "platform/sound/Sound.h"
#include "platform/threads/Threads.h"
#include "ui/Drawing.h"

#include <new>
#include <optional>

namespace harklet {

using namespace platform;

namespace {

constexpr int32_t CAPTION_PICTURE = 176;
constexpr int32_t PROMPT_PICTURE = 118;
constexpr int32_t STRIP_PICTURE = 120;
constexpr int32_t BANNER_PICTURE = 113;
constexpr int32_t LOGO_PICTURE = 175;
constexpr int32_t CANCEL_PICTURE = 177;

constexpr const char16_t* START_SOUND = u"#159";
// The cancel label's distance from the left edge.
constexpr int32_t CANCEL_LEFT = 20;

} // namespace

ListeningScreen::ListeningScreen(Instance instance, Window* window) : Screen(instance, window)
{
    captionImage = loadImageResource(instance, CAPTION_PICTURE);
    promptImage = loadImageResource(instance, PROMPT_PICTURE);
    stripImage = loadImageResource(instance, STRIP_PICTURE);
    bannerImage = loadImageResource(instance, BANNER_PICTURE);
    logoImage = loadImageResource(instance, LOGO_PICTURE);
    cancelImage = loadImageResource(instance, CANCEL_PICTURE);
    captionSize = sizeOf(captionImage.get());
    promptSize = sizeOf(promptImage.get());
    stripSize = sizeOf(stripImage.get());
    bannerSize = sizeOf(bannerImage.get());
    logoSize = sizeOf(logoImage.get());
    cancelSize = sizeOf(cancelImage.get());
}

ListeningScreen::~ListeningScreen()
{
    killTimer(window, COUNTDOWN_TIMER);
    killTimer(window, ANIMATION_TIMER);
}

void ListeningScreen::onShow()
{
    cancelled = false;
    ++showing;
    // The user's identification begins: no waiting recording is sent until it ends.
    app.pendingSender->hold();
    phase = PHASE_COUNTDOWN;
    setTimer(window, COUNTDOWN_TIMER, COUNTDOWN_MILLISECONDS);
}

void ListeningScreen::onHide()
{
    if (!handingOver)
        app.pendingSender->release();
    killTimer(window, COUNTDOWN_TIMER);
    killTimer(window, ANIMATION_TIMER);
    // A recording whose start failed stays marked as running; this frees the
    // recorder for the next one. While a record thread is still starting a
    // recording, that thread settles the recorder itself: resetting it here
    // would leave a device running that nothing can stop.
    std::lock_guard guard(recordThreadLock);
    if (startingShowing == 0)
        if (AudioRecorder* recorder = app.recorder.load())
            recorder->reset();
}

void ListeningScreen::onTimer(uint32_t id, int32_t param)
{
    if (id == COUNTDOWN_TIMER) {
        phase = PHASE_LISTENING;
        killTimer(window, COUNTDOWN_TIMER);
        setTimer(window, ANIMATION_TIMER, ANIMATION_MILLISECONDS);
        // The sound and the recording begin together.
        playSound(START_SOUND, instance, SND_RESOURCE | SND_ASYNC);
        {
            std::lock_guard guard(recordThreadLock);
            ++recordThreadsRunning;
        }
        // A thread that cannot start is a recording that cannot start.
        if (!createThread([this, started = showing] { recordThread(this, started); })) {
            std::lock_guard guard(recordThreadLock);
            --recordThreadsRunning;
            recordFailed = showing;
            postMessage(window, WM_USER, 0, 0);
        }
    } else if (id == ANIMATION_TIMER) {
        scrollOffset += SCROLL_STEP;
        if (scrollOffset > stripSize.width)
            scrollOffset = 0;
    }
    redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
}

void ListeningScreen::recordThread(ListeningScreen* screen, uint64_t showing)
{
    {
        // Opening a device takes real time, which the program's clock follows.
        RealWork starting;
        std::lock_guard order(screen->recordThreadOrder);
        screen->startRecording(showing);
    }
    std::lock_guard guard(screen->recordThreadLock);
    if (--screen->recordThreadsRunning == 0)
        screen->recordThreadDone.notify_all();
}

void ListeningScreen::startRecording(uint64_t started)
{
    {
        std::lock_guard guard(recordThreadLock);
        // Cancelled before the device was asked for: nothing to start or stop.
        if (cancelledShowing == started)
            return;
        recordings.push_back(Recording{started, false});
        startingShowing = started;
    }
    // Only this thread ever sets the recorder; it is published whole, so the
    // window thread sees either none or a finished one.
    AudioRecorder* recorder = app.recorder.load();
    if (!recorder) {
        recorder = new (std::nothrow) AudioRecorder(app.mainWindow);
        app.recorder.store(recorder);
    }
    // No recorder at all is a recording that cannot start.
    int32_t result = recorder ? recorder->recordAudio() : RECORD_NO_MEMORY;

    std::lock_guard guard(recordThreadLock);
    startingShowing = 0;
    if (result != RECORD_STARTED) {
        // A failed start sends no completion notice.
        recordings.pop_back();
        if (cancelledShowing != started) {
            recordFailed = started;
            postMessage(app.mainWindow, WM_USER, 0, 0);
        } else if (recorder) {
            // A cancelled showing has nothing left to report to, and its
            // screen was left while this start ran: free the recorder here.
            recorder->reset();
        }
        return;
    }
    // A cancel came while the device was opening: it is stopped as soon as it
    // has started, so that it neither runs on nor reaches a later showing.
    if (cancelledShowing == started) {
        recordings.back().stopped = true;
        recorder->cancelRecording();
    }
}

void ListeningScreen::waitForRecordThread()
{
    std::unique_lock guard(recordThreadLock);
    recordThreadDone.wait(guard, [this] { return recordThreadsRunning == 0; });
}

void ListeningScreen::onUserMessage()
{
    uint64_t mine = showing;
    if (recordFailed.compare_exchange_strong(mine, 0))
        switchScreen(RECORD_FAILED_SCREEN);
}

int32_t ListeningScreen::onKey(uint32_t key, int32_t keyData)
{
    if (key == VK_ESCAPE || key == VK_F1)
        cancelRecording();
    redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
    return 0;
}

void ListeningScreen::cancelRecording()
{
    writeLog("ListeningScreen::cancelRecording: cancelling recording\r\n");
    cancelled = true;
    {
        std::lock_guard guard(recordThreadLock);
        cancelledShowing = showing;
        // A record thread still starting this showing's recording stops it
        // itself once it has started. Otherwise a recording in progress is
        // stopped here; its device still reports the buffer, and
        // recordingFinished then sees the mark.
        if (startingShowing != showing) {
            if (AudioRecorder* recorder = app.recorder.load()) {
                if (!recordings.empty() && recordings.back().showing == showing)
                    recordings.back().stopped = true;
                recorder->cancelRecording();
            }
        }
    }
    switchScreen(MAIN_MENU_SCREEN);
}

void ListeningScreen::recordingFinished()
{
    std::optional<Recording> done;
    {
        std::lock_guard guard(recordThreadLock);
        if (!recordings.empty()) {
            done = recordings.front();
            recordings.pop_front();
        }
    }
    // A stopped recording was closed by its cancel; finishing it now could
    // close the recording that has begun since.
    if (!done || !done->stopped)
        if (AudioRecorder* recorder = app.recorder.load())
            recorder->finishRecording();
    // The completion of an earlier showing's recording changes nothing here.
    if (done && done->showing != showing)
        return;
    phase = PHASE_FINISHED;
    if (!cancelled) {
        // The sending screen holds the waiting recordings back itself; this
        // screen's hold ends only once it does, so none slips out in between.
        handingOver = true;
        switchScreen(SENDING_SCREEN);
        handingOver = false;
        app.pendingSender->release();
    } else {
        // The main menu is current already; this goes on to where the
        // identification was started from, if that was another screen.
        switchScreen(popHistory());
    }
    cancelled = false;
}

int32_t ListeningScreen::stripCopies(int32_t displayWidth, int32_t stripWidth)
{
    int32_t copies = 2;
    if (stripWidth > 0 && stripWidth < displayWidth)
        copies += displayWidth / stripWidth;
    return copies;
}

void ListeningScreen::paint(PaintStruct& ps, const Rect& rc)
{
    DeviceContext& dc = *app.backBufferDc;
    eraseRect(dc, rc);
    drawImage(dc, bannerImage.get(), centred(rc.right, bannerSize.width), 0);
    // A third of the height below the banner.
    int32_t third = (rc.bottom - rc.top - bannerSize.height) / 3;
    if (phase == PHASE_COUNTDOWN) {
        drawImage(dc, promptImage.get(), centred(rc.right, promptSize.width),
                  (rc.bottom - bannerSize.height) / 2 + bannerSize.height - promptSize.height / 2);
    } else if (phase == PHASE_LISTENING) {
        drawImage(dc, captionImage.get(), centred(rc.right, captionSize.width),
                  rc.top + bannerSize.height + third / 2 - captionSize.height / 2);
        int32_t stripY = rc.top + bannerSize.height + third + third / 2 - stripSize.height / 2;
        int32_t copies = stripCopies(app.screenWidth, stripSize.width);
        for (int32_t i = 0; i < copies; ++i)
            drawImage(dc, stripImage.get(), i * stripSize.width - scrollOffset, stripY);
        drawImage(dc, logoImage.get(), rc.right - logoSize.width, rc.bottom - logoSize.height);
        drawImage(dc, cancelImage.get(), rc.left + CANCEL_LEFT, rc.bottom - cancelSize.height);
    }
    copyBackBuffer(ps, rc);
}

} // namespace harklet
