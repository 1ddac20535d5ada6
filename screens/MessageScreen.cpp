#include "screens/MessageScreen.h"

#include "ui/Drawing.h"
#include "ui/SoftKeyBar.h"

namespace harklet {

using namespace platform;

namespace {
constexpr int32_t BANNER_PICTURE = 113;
constexpr int32_t MESSAGE_PICTURE = 125;
} // namespace

MessageScreen::MessageScreen(Instance instance, Window* window)
    : Screen(instance, window), bannerImage(loadImageResource(instance, BANNER_PICTURE)),
      pictureImage(loadImageResource(instance, MESSAGE_PICTURE)), bannerSize(sizeOf(bannerImage.get())),
      pictureSize(sizeOf(pictureImage.get()))
{
}

MessageScreen::~MessageScreen() = default;

void MessageScreen::onShow()
{
    app.softKeyBar->setLeft(LABEL_OK);
    Rect none{-1, -1, -1, -1};
    app.softKeyBar->setRight(NO_LABEL, &none);
}

// Only "OK!" leaves, and always to the menu, whatever came before: the back
// key and the right soft key are ignored, and the history is left alone.
// The switch itself asks for the redraw.
int32_t MessageScreen::onKey(uint32_t key, int32_t keyData)
{
    if (key == VK_F1)
        switchScreen(MAIN_MENU_SCREEN);
    return 0;
}

void MessageScreen::paint(PaintStruct& ps, const Rect& rc)
{
    DeviceContext& dc = *app.backBufferDc;
    eraseRect(dc, rc);
    drawImage(dc, bannerImage.get(), centred(rc.right, bannerSize.width), 0);
    // Centred across the client, and down in the band between the banner and
    // the soft-key bar.
    int32_t barHeight = app.softKeyBar ? app.softKeyBar->height() : 0;
    int32_t x = centred(rc.right - rc.left, pictureSize.width);
    int32_t y = bannerSize.height + (rc.bottom - barHeight - bannerSize.height - rc.top) / 2 - pictureSize.height / 2;
    drawImage(dc, pictureImage.get(), x, y);
    if (app.softKeyBar)
        app.softKeyBar->paint(dc);
    copyBackBuffer(ps, rc);
}

} // namespace harklet
