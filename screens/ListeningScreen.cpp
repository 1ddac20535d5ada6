#include "screens/ListeningScreen.h"

#include "app/Application.h"
#include "app/Drawing.h"
#include "audio/AudioRecorder.h"
#include "platform/device/RealWork.h"
#include "platform/messages/MessageLoop.h"
#include "platform/resources/Resources.h"
#include "platform/sound/Sound.h"
#include "platform/threads/Threads.h"

#include <new>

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
    recordFailed = false;
    phase = PHASE_COUNTDOWN;
    setTimer(window, COUNTDOWN_TIMER, COUNTDOWN_MILLISECONDS);
}

void ListeningScreen::onHide()
{
    killTimer(window, COUNTDOWN_TIMER);
    killTimer(window, ANIMATION_TIMER);
    // A recording whose start failed stays marked as running; this frees the
    // recorder for the next one.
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
        if (!createThread([this] { recordThread(this); })) {
            std::lock_guard guard(recordThreadLock);
            --recordThreadsRunning;
            recordFailed = true;
            postMessage(window, WM_USER, 0, 0);
        }
    } else if (id == ANIMATION_TIMER) {
        scrollOffset += SCROLL_STEP;
        if (scrollOffset > stripSize.width)
            scrollOffset = 0;
    }
    redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
}

void ListeningScreen::recordThread(ListeningScreen* screen)
{
    {
        // Opening a device takes real time, which the program's clock follows.
        RealWork starting;
        startRecording(screen);
    }
    std::lock_guard guard(screen->recordThreadLock);
    if (--screen->recordThreadsRunning == 0)
        screen->recordThreadDone.notify_all();
}

void ListeningScreen::startRecording(ListeningScreen* screen)
{
    // Only this thread ever sets the recorder; it is published whole, so the
    // window thread sees either none or a finished one.
    AudioRecorder* recorder = app.recorder.load();
    if (!recorder) {
        recorder = new (std::nothrow) AudioRecorder(app.mainWindow);
        app.recorder.store(recorder);
    }
    // No recorder at all is a recording that cannot start.
    int32_t result = recorder ? recorder->recordAudio() : RECORD_NO_MEMORY;
    if (result != RECORD_STARTED) {
        screen->recordFailed = true;
        postMessage(app.mainWindow, WM_USER, 0, 0);
    }
}

void ListeningScreen::waitForRecordThread()
{
    std::unique_lock guard(recordThreadLock);
    recordThreadDone.wait(guard, [this] { return recordThreadsRunning == 0; });
}

void ListeningScreen::onUserMessage()
{
    if (recordFailed.exchange(false))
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
    // A recording in progress is stopped; its device still reports the
    // buffer, and recordingFinished then sees the mark.
    if (AudioRecorder* recorder = app.recorder.load())
        recorder->cancelRecording();
    switchScreen(MAIN_MENU_SCREEN);
}

void ListeningScreen::recordingFinished()
{
    phase = PHASE_FINISHED;
    if (!cancelled) {
        switchScreen(SENDING_SCREEN);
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
