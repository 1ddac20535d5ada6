#include "screens/ListeningScreen.h"

#include "core/Log.h"
#include "id/PendingSender.h"
#include "platform/messages/MessageLoop.h"
#include "platform/resources/Resources.h"
#include "platform/sound/Sound.h"
#include "ui/Drawing.h"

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

ListeningScreen::ListeningScreen(Instance instance, Window* window)
    : Screen(instance, window), recordThread(app.recorder, window)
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
    recordThread.newShowing();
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
    recordThread.release();
}

void ListeningScreen::onTimer(uint32_t id, int32_t param)
{
    if (id == COUNTDOWN_TIMER) {
        phase = PHASE_LISTENING;
        killTimer(window, COUNTDOWN_TIMER);
        setTimer(window, ANIMATION_TIMER, ANIMATION_MILLISECONDS);
        // The sound and the recording begin together.
        playSound(START_SOUND, instance, SND_RESOURCE | SND_ASYNC);
        recordThread.start();
    } else if (id == ANIMATION_TIMER) {
        scrollOffset += SCROLL_STEP;
        if (scrollOffset > stripSize.width)
            scrollOffset = 0;
    }
    redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
}

void ListeningScreen::onUserMessage()
{
    if (recordThread.takeFailure())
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
    recordThread.cancel();
    switchScreen(MAIN_MENU_SCREEN);
}

void ListeningScreen::recordingFinished()
{
    // The completion of an earlier showing's recording changes nothing here.
    if (!recordThread.finish())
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
