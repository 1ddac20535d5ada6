#include "screens/SplashScreen.h"

#include "platform/messages/MessageLoop.h"
#include "ui/Drawing.h"

namespace harklet {

using namespace platform;

namespace {
constexpr int32_t SPLASH_PICTURE = 110;
}

SplashScreen::SplashScreen(Instance instance, Window* window)
    : Screen(instance, window), splashImage(loadImageResource(instance, SPLASH_PICTURE)),
      splashSize(sizeOf(splashImage.get()))
{
}

SplashScreen::~SplashScreen() = default;

void SplashScreen::onShow() { setTimer(window, SPLASH_TIMER, SPLASH_MILLISECONDS); }

// Killing the timer here is what keeps a tick from reaching the splash after a
// key has already handed over.
void SplashScreen::onHide() { killTimer(window, SPLASH_TIMER); }

void SplashScreen::onTimer(uint32_t id, int32_t param)
{
    if (id == SPLASH_TIMER)
        leaveSplash();
}

int32_t SplashScreen::onKey(uint32_t key, int32_t keyData)
{
    leaveSplash();
    return 0;
}

void SplashScreen::leaveSplash() { switchScreen(MAIN_MENU_SCREEN); }

// The one screen that draws straight into the window, without the back buffer
// and without the soft-key bar.
void SplashScreen::paint(PaintStruct& ps, const Rect& rc)
{
    erasePaintRect(ps, rc);
    if (!ps.hdc)
        return;
    int32_t x = centred(rc.right - rc.left, splashSize.width);
    int32_t y = centred(rc.bottom - rc.top, splashSize.height);
    drawImage(*ps.hdc, splashImage.get(), x, y);
}

} // namespace harklet
