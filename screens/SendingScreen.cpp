/*
 * Carries one identification from the finished recording to its outcome, while a strip scrolls
 * across the display. onShow starts it with the recorder's WAV image; timers other than the
 * animation's and user messages then drive it, and follow turns each result into a screen switch
 * or into further waiting. The pending sender is held from onShow to onHide, so the two must stay
 * paired.
 */
#include "screens/SendingScreen.h"

#include "audio/AudioRecorder.h"
#include "id/PendingSender.h"
#include "platform/messages/MessageLoop.h"
#include "platform/sound/Sound.h"
#include "screens/ListeningScreen.h"
#include "screens/ResultScreen.h"
#include "ui/App.h"
#include "ui/Drawing.h"

#include <span>

namespace harklet {

using namespace platform;

namespace {

constexpr int32_t CAPTION_PICTURE = 178;
constexpr int32_t STRIP_PICTURE = 122;
constexpr int32_t BANNER_PICTURE = 113;
constexpr int32_t LOGO_PICTURE = 175;
constexpr int32_t CANCEL_PICTURE = 177;
// A "#" before a number names a resource by its integer id.
constexpr const char16_t* SEND_SOUND = u"#160";
// The cancel label's distance from the left edge.
constexpr int32_t CANCEL_LEFT = 20;

} // namespace

SendingScreen::SendingScreen(Instance instance, Window* window)
    : Screen(instance, window), identification(instance, window)
{
    captionImage = loadImageResource(instance, CAPTION_PICTURE);
    stripImage = loadImageResource(instance, STRIP_PICTURE);
    bannerImage = loadImageResource(instance, BANNER_PICTURE);
    logoImage = loadImageResource(instance, LOGO_PICTURE);
    cancelImage = loadImageResource(instance, CANCEL_PICTURE);
    captionSize = sizeOf(captionImage.get());
    stripSize = sizeOf(stripImage.get());
    bannerSize = sizeOf(bannerImage.get());
    logoSize = sizeOf(logoImage.get());
    cancelSize = sizeOf(cancelImage.get());
}

// The timer belongs to the window, not to this object, so it must not outlast the screen.
SendingScreen::~SendingScreen() { killTimer(window, ANIMATION_TIMER); }

void SendingScreen::onShow()
{
    app.pendingSender->hold();
    // SND_ASYNC returns at once, so the sound plays while the sending starts.
    playSound(SEND_SOUND, instance, SND_RESOURCE | SND_ASYNC);
    // The settings as they stand now: the file may have changed since the start.
    readSettings();
    std::span<const uint8_t> recording;
    // The pointer is loaded once, so the checks and the reads use the same recorder. The span only
    // views the recorder's bytes; without a recorder or an image it stays empty, and the
    // identification is started all the same.
    if (AudioRecorder* recorder = app.recorder.load(); recorder && recorder->wavImage())
        recording = {recorder->wavImage(), recorder->imageSize()};
    identification.start(recording, app.ownerId, app.idServerUrl, *app.pendingSender);
    setTimer(window, ANIMATION_TIMER, ANIMATION_MILLISECONDS);
}

void SendingScreen::onHide()
{
    // However the screen is left, a song the reply has named is kept.
    identification.leave();
    app.pendingSender->release();
    killTimer(window, ANIMATION_TIMER);
}

int32_t SendingScreen::onKey(uint32_t key, int32_t keyData)
{
    // Escape and the left soft key cancel; other keys only cause a redraw.
    if (key == VK_ESCAPE || key == VK_F1) {
        identification.leave();
        switchScreen(popHistory());
    }
    redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
    return 0;
}

void SendingScreen::onTimer(uint32_t id, int32_t param)
{
    if (id == ANIMATION_TIMER) {
        scrollOffset += SCROLL_STEP;
        // With a strip 100 wide the offset runs 15, 30 and so on to 90; the next step gives 105,
        // which is past the width and returns to 0.
        if (scrollOffset > stripSize.width)
            scrollOffset = 0;
    } else {
        follow(identification.onTimer(id));
    }
    redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
}

void SendingScreen::onUserMessage() { follow(identification.onNotice()); }

// Any other result leaves this screen current, waiting for the next timer or notice.
void SendingScreen::follow(Identification::Result result)
{
    if (result == Identification::Result::FAILED) {
        switchScreen(SEND_FAILED_SCREEN);
    } else if (result == Identification::Result::IDENTIFIED) {
        // Taken out before the switch, because onHide calls leave on the identification. An empty
        // tag is passed on as well and makes the result screen show its no-match picture.
        TagPointer tag = identification.takeTag();
        switchScreen(RESULT_SCREEN);
        if (auto* shown = dynamic_cast<ResultScreen*>(currentScreenObject()))
            shown->setTag(std::move(tag));
    }
}

void SendingScreen::paint(PaintStruct& ps, const Rect& rc)
{
    DeviceContext& dc = *app.backBufferDc;
    eraseRect(dc, rc);
    drawImage(dc, bannerImage.get(), centred(rc.right, bannerSize.width), 0);
    // The space below the banner is split in three: caption in the first part, strip in the
    // second. With a height of 320 and a banner of 40, a third is 93, so the caption is centred at
    // 86 and the strip at 179.
    int32_t third = (rc.bottom - rc.top - bannerSize.height) / 3;
    drawImage(dc, captionImage.get(), centred(rc.right, captionSize.width),
              rc.top + bannerSize.height + third / 2 - captionSize.height / 2);
    int32_t stripY = rc.top + bannerSize.height + third + third / 2 - stripSize.height / 2;
    int32_t copies = ListeningScreen::stripCopies(app.screenWidth, stripSize.width);
    // The copies stand side by side, shifted left by the offset: a strip 100 wide at offset 30 is
    // drawn at -30, 70, 170 and onwards.
    for (int32_t i = 0; i < copies; ++i)
        drawImage(dc, stripImage.get(), i * stripSize.width - scrollOffset, stripY);
    drawImage(dc, logoImage.get(), rc.right - logoSize.width, rc.bottom - logoSize.height);
    drawImage(dc, cancelImage.get(), rc.left + CANCEL_LEFT, rc.bottom - cancelSize.height);
    copyBackBuffer(ps, rc);
}

} // namespace harklet
