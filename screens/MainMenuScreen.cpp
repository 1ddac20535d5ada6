#include "screens/MainMenuScreen.h"

#include "platform/threads/Threads.h"
#include "ui/App.h"
#include "ui/Drawing.h"

namespace harklet {

using namespace platform;

namespace {

constexpr int32_t BANNER_PICTURE = 113;
constexpr std::array<int32_t, MainMenuScreen::ITEM_COUNT> ITEM_PICTURES{114, 115, 116, 117};
constexpr std::array<int32_t, MainMenuScreen::ITEM_COUNT> SELECTED_ITEM_PICTURES{171, 172, 173, 174};
constexpr int32_t LOGO_PICTURE = 175;

constexpr Rect NOWHERE{0, 0, -1, -1};

} // namespace

MainMenuScreen::MainMenuScreen(Instance instance, Window* window) : Screen(instance, window)
{
    bannerImage = loadImageResource(instance, BANNER_PICTURE);
    for (int32_t i = 0; i < ITEM_COUNT; ++i)
        itemImages[size_t(i)] = loadImageResource(instance, ITEM_PICTURES[size_t(i)]);
    logoImage = loadImageResource(instance, LOGO_PICTURE);
    for (int32_t i = 0; i < ITEM_COUNT; ++i)
        selectedItemImages[size_t(i)] = loadImageResource(instance, SELECTED_ITEM_PICTURES[size_t(i)]);
    bannerSize = sizeOf(bannerImage.get());
    itemRects.fill(NOWHERE);
}

MainMenuScreen::~MainMenuScreen() = default;

void MainMenuScreen::activateItem()
{
    switch (selectedItem) {
    case ID_SONG_ITEM: switchScreen(LISTENING_SCREEN); break;
    case MANAGE_IDS_ITEM: switchScreen(HISTORY_SCREEN); break;
    case HELP_ITEM: switchScreen(HELP_SCREEN); break;
    case EXIT_ITEM: exitApplication(); return;
    }
    // Pushed after the switch, so that the new screen's back action leads here.
    pushHistory(MAIN_MENU_SCREEN);
}

int32_t MainMenuScreen::onKey(uint32_t key, int32_t keyData)
{
    switch (key) {
    case VK_RETURN:
    case VK_RIGHT:
        if (selectedItem == EXIT_ITEM) {
            activateItem();
            return 0;
        }
        activateItem();
        break;
    case VK_ESCAPE:
        // The program goes to the background and keeps running with the menu
        // current; the next start of the program shows the window again.
        showWindow(window, SW_HIDE);
        break;
    case VK_UP: selectedItem -= 1; break;
    case VK_DOWN: selectedItem += 1; break;
    default: return 1;
    }
    if (selectedItem < 0)
        selectedItem = ITEM_COUNT - 1;
    else if (selectedItem >= ITEM_COUNT)
        selectedItem = 0;
    redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
    return 0;
}

int32_t MainMenuScreen::onTap(uint32_t flags, uint32_t position)
{
    // The band's soft keys reach onKey, which ignores them: the corner
    // picture's lower part lies in the band, and a tap there does nothing.
    if (onSoftKeyTap(flags, position))
        return 1;
    int32_t x = int32_t(loWord(position));
    int32_t y = int32_t(hiWord(position));
    for (int32_t i = 0; i < ITEM_COUNT; ++i) {
        // On the edge shared by two items the upper one wins.
        if (!pointInRect(x, y, itemRects[size_t(i)]))
            continue;
        selectedItem = i;
        redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT | RDW_UPDATENOW);
        platform::sleep(TAP_FEEDBACK_MILLISECONDS);
        activateItem();
        return 1;
    }
    return 0;
}

void MainMenuScreen::paint(PaintStruct& ps, const Rect& rc)
{
    DeviceContext& dc = *app.backBufferDc;
    Rect cr;
    getClientRect(app.mainWindow, cr);
    dc.fillRect(cr, createSolidBrush(WHITE));

    drawImage(dc, bannerImage.get(), centred(cr.right, bannerSize.width), 0);

    // The four items are centred in the space between the banner and the
    // corner picture; the first normal item's size stands for all eight.
    BitmapSize item = sizeOf(itemImages[0].get());
    BitmapSize logo = sizeOf(logoImage.get());
    int32_t x = centred(cr.right, item.width);
    int32_t y0 = bannerSize.height + (cr.bottom - bannerSize.height - logo.height) / 2 - (4 * item.height) / 2;
    for (int32_t i = 0; i < ITEM_COUNT; ++i) {
        Bitmap* image = i == selectedItem ? selectedItemImages[size_t(i)].get() : itemImages[size_t(i)].get();
        int32_t top = y0 + i * item.height;
        if (image) {
            app.imageDc->selectBitmap(image);
            dc.bitBlt(x, top, item.width, item.height, *app.imageDc, 0, 0, SRCCOPY);
        }
        itemRects[size_t(i)] = Rect{x, top, x + item.width, y0 + (i + 1) * item.height};
    }

    drawImage(dc, logoImage.get(), cr.right - logo.width, cr.bottom - logo.height);
    copyBackBuffer(ps, rc);
}

} // namespace harklet
