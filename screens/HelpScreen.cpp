#include "screens/HelpScreen.h"

#include "platform/threads/Threads.h"
#include "ui/Drawing.h"
#include "ui/SoftKeyBar.h"

namespace harklet {

using namespace platform;

namespace {

constexpr int32_t BANNER_PICTURE = 145;
constexpr int32_t PRODUCT_NAME_STRING = 1;
// The texts of sections 0 to 2 are these string-table entries.
constexpr int32_t FIRST_SECTION_STRING = 3;
constexpr size_t PRODUCT_NAME_BUFFER_CHARS = 1024;
constexpr const char16_t* VERSION = u"" HARKLET_VERSION;
constexpr const char16_t* PLATFORM_LINE = u"WindowsMobile";
constexpr const char16_t* MAKER_LINE = u"Tarvik Entertainment Ltd.";
// The titles are centred across the row; without the single-line format the
// vertical centring does not apply, so each title sits at the top of its row.
constexpr uint32_t TITLE_FORMAT = DT_CENTER | DT_VCENTER;
// Rows are the font's height plus this.
constexpr int32_t ROW_PADDING = 4;
// The open section's text keeps this far from the left and right edges.
constexpr int32_t TEXT_MARGIN = 10;

constexpr Rect NOWHERE{0, 0, -1, -1};

// The about text: the product name with its version, the platform line and
// the maker, one to a line. Made in the same buffer as the other texts, so
// bounded alike.
std::u16string aboutText(std::u16string_view productName)
{
    std::u16string text;
    text.append(productName).append(u" version ").append(VERSION);
    text.append(u"\r\n").append(PLATFORM_LINE);
    text.append(u"\r\n").append(MAKER_LINE);
    if (text.size() > HelpScreen::TEXT_BUFFER_CHARS - 1)
        text.resize(HelpScreen::TEXT_BUFFER_CHARS - 1);
    return text;
}

} // namespace

HelpScreen::HelpScreen(Instance instance, Window* window)
    : Screen(instance, window), bannerImage(loadImageResource(instance, BANNER_PICTURE)),
      helpFont(createFontIndirect(screenFont(FONT_HEIGHT))), bannerSize(sizeOf(bannerImage.get())),
      highlightBrush(createSolidBrush(HIGHLIGHT)),
      productName(loadString(instance, PRODUCT_NAME_STRING, PRODUCT_NAME_BUFFER_CHARS))
{
    rowRects.fill(NOWHERE);
    sectionTitles = {u"IDing a Song", u"Recommendations and More!", u"Subscription", u"About " + productName};
}

HelpScreen::~HelpScreen() = default;

std::u16string HelpScreen::sectionText() const
{
    if (selectedSection == ABOUT_SECTION)
        return aboutText(productName);
    return loadString(instance, FIRST_SECTION_STRING + selectedSection, TEXT_BUFFER_CHARS);
}

void HelpScreen::onShow()
{
    // The highlight stays where it was on the last visit.
    app.softKeyBar->setLeft(LABEL_BACK);
    app.softKeyBar->setRight(LABEL_SELECT);
}

void HelpScreen::onHide() { sectionOpen = false; }

void HelpScreen::openSection()
{
    sectionOpen = true;
    Rect none{-1, -1, -1, -1};
    app.softKeyBar->setRight(NO_LABEL, &none);
}

int32_t HelpScreen::onKey(uint32_t key, int32_t keyData)
{
    bool back = key == VK_ESCAPE || key == VK_LEFT || key == VK_F1;
    if (sectionOpen) {
        if (back) {
            sectionOpen = false;
            app.softKeyBar->setRight(LABEL_SELECT);
        }
    } else if (key == VK_UP) {
        selectedSection = selectedSection == 0 ? SECTION_COUNT - 1 : selectedSection - 1;
    } else if (key == VK_DOWN) {
        selectedSection = selectedSection == SECTION_COUNT - 1 ? 0 : selectedSection + 1;
    } else if (key == VK_RETURN || key == VK_RIGHT || key == VK_F2) {
        openSection();
    } else if (back) {
        // Straight to the menu: the history is neither popped nor pushed.
        switchScreen(MAIN_MENU_SCREEN);
    }
    redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
    return 0;
}

int32_t HelpScreen::onTap(uint32_t flags, uint32_t position)
{
    if (onSoftKeyTap(flags, position))
        return 1;
    int32_t x = int32_t(loWord(position));
    int32_t y = int32_t(hiWord(position));
    for (int32_t i = 0; i < SECTION_COUNT; ++i) {
        // On the line between two rows the upper one wins.
        if (!pointInRect(x, y, rowRects[size_t(i)]))
            continue;
        selectedSection = i;
        redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT | RDW_UPDATENOW);
        platform::sleep(TAP_FEEDBACK_MILLISECONDS);
        openSection();
        redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT | RDW_UPDATENOW);
        return 1;
    }
    return 0;
}

void HelpScreen::paint(PaintStruct& ps, const Rect& rc)
{
    DeviceContext& dc = *app.backBufferDc;
    eraseRect(dc, rc);
    Rect cr;
    getClientRect(app.mainWindow, cr);
    drawImage(dc, bannerImage.get(), centred(cr.right, bannerSize.width), 0);
    if (sectionOpen)
        paintSection(dc, cr);
    else
        paintList(dc, cr);
    if (app.softKeyBar)
        app.softKeyBar->paint(dc);
    copyBackBuffer(ps, rc);
}

void HelpScreen::paintList(DeviceContext& dc, const Rect& cr)
{
    app.imageDc->selectFont(helpFont.get());
    int32_t rowHeight = app.imageDc->textMetrics().height + ROW_PADDING;
    for (int32_t i = 0; i < SECTION_COUNT; ++i) {
        Rect row{cr.left, bannerSize.height + i * rowHeight, cr.right, bannerSize.height + (i + 1) * rowHeight};
        rowRects[size_t(i)] = row;
        if (i == selectedSection) {
            dc.fillRect(row, highlightBrush);
            dc.setBkColor(HIGHLIGHT);
        } else {
            dc.setBkColor(WHITE);
        }
        dc.selectFont(helpFont.get());
        dc.drawText(sectionTitles[size_t(i)], row, TITLE_FORMAT);
    }
}

void HelpScreen::paintSection(DeviceContext& dc, const Rect& cr)
{
    // From the banner's bottom to the top of the soft-key bar; what does not
    // fit above the bottom is cut off.
    int32_t barHeight = app.softKeyBar ? app.softKeyBar->height() : 0;
    Rect textRect{cr.left + TEXT_MARGIN, cr.top + bannerSize.height, cr.right - TEXT_MARGIN, cr.bottom - barHeight};
    std::u16string text = sectionText();
    dc.selectFont(helpFont.get());
    dc.setBkColor(WHITE);
    dc.drawText(text, textRect, DT_WORDBREAK);
}

} // namespace harklet
