#include "screens/HistoryScreen.h"

#include "id/PendingRecordings.h"
#include "platform/messages/MessageLoop.h"
#include "platform/threads/Threads.h"
#include "screens/ResultScreen.h"
#include "tags/TagStore.h"
#include "ui/Drawing.h"
#include "ui/SoftKeyBar.h"

#include <algorithm>
#include <ctime>

namespace harklet {

using namespace platform;

namespace {

constexpr int32_t BANNER_PICTURE = 139;
constexpr const char16_t* ID_INFO_TEXT = u"ID Info";
constexpr const char16_t* DELETE_ID_TEXT = u"Delete ID";
constexpr const char16_t* NEW_ID_TEXT = u"New ID!";

constexpr uint32_t DATE_FORMAT = DT_CENTER | DT_VCENTER;
constexpr uint32_t TITLE_FORMAT = DT_VCENTER;
constexpr uint32_t MENU_FORMAT = DT_CENTER | DT_VCENTER;
// The menu item is this much higher than the font; the frame is this thick.
constexpr int32_t MENU_ITEM_PADDING = 4;
constexpr int32_t FRAME_LEFT_TOP = 3;
constexpr int32_t FRAME_RIGHT_BOTTOM = 1;

constexpr Rect NOWHERE{0, 0, -1, -1};
constexpr Rect NO_ROW{-1, -1, -1, -1};

constexpr uint32_t REDRAW = RDW_INVALIDATE | RDW_INTERNALPAINT;
constexpr uint32_t REDRAW_NOW = RDW_INVALIDATE | RDW_INTERNALPAINT | RDW_UPDATENOW;

// Seconds from 1 January 1601 to 1 January 1970, and file-time units per second.
constexpr uint64_t FILE_TIME_EPOCH_OFFSET = 11644473600ull;
constexpr uint64_t FILE_TIME_UNITS_PER_SECOND = 10000000ull;

std::u16string asciiText(const std::string& text) { return std::u16string(text.begin(), text.end()); }

} // namespace

HistoryScreen::HistoryScreen(Instance instance, Window* window)
    : Screen(instance, window), bannerImage(loadImageResource(instance, BANNER_PICTURE)),
      bannerSize(sizeOf(bannerImage.get())), listFont(createFontIndirect(screenFont())),
      linePen(createPen(PS_SOLID, 1, HIGHLIGHT)), highlightBrush(createSolidBrush(HIGHLIGHT)),
      whiteBrush(createSolidBrush(WHITE)), blackBrush(createSolidBrush(rgb(0, 0, 0)))
{
    app.imageDc->selectFont(listFont.get());
    lineHeight = app.imageDc->textMetrics().height;
    rowRects.fill(NO_ROW);
    menuItemRects.fill(NOWHERE);
    layoutList();
    restartScroll();
}

HistoryScreen::~HistoryScreen()
{
    killTimer(window, SCROLL_PAUSE_TIMER);
    killTimer(window, SCROLL_STEP_TIMER);
    if (app.imageDc && app.imageDc->selectedFont() == listFont.get())
        app.imageDc->selectFont(nullptr);
}

void HistoryScreen::layoutList()
{
    Rect rc;
    getClientRect(app.mainWindow, rc);
    listRect = Rect{rc.left, rc.top + bannerSize.height, rc.right, rc.bottom - app.softKeyBar->height()};
    waitingRect = Rect{};
    if (waitingCount > 0) {
        waitingRect = Rect{listRect.left, listRect.bottom - lineHeight, listRect.right, listRect.bottom};
        listRect.bottom = waitingRect.top - 1;
    }
    visibleRows = listRect.height() / (lineHeight + 1);
}

void HistoryScreen::reloadList()
{
    for (auto& tag : tags)
        tag.reset();
    int32_t taken = 0;
    for (const std::u16string& name : TagStore::tagFileNames()) {
        if (taken == MAX_TAGS)
            break;
        auto tag = std::make_shared<Tag>();
        if (tag->load(name))
            tags[size_t(taken)] = std::move(tag);
        ++taken;
    }
    tagCount = taken;
    waitingCount = int32_t(PendingRecordings::count());
    layoutList();

    // Highest number first; a negative number is never shown, and of equal
    // numbers only the lowest slot is.
    displayOrder.clear();
    for (int32_t slot = 0; slot < MAX_TAGS; ++slot)
        if (tags[size_t(slot)] && tags[size_t(slot)]->number >= 0)
            displayOrder.push_back(slot);
    std::stable_sort(displayOrder.begin(), displayOrder.end(),
                     [this](int32_t a, int32_t b) { return tags[size_t(a)]->number > tags[size_t(b)]->number; });
    displayOrder.erase(
        std::unique(displayOrder.begin(), displayOrder.end(),
                    [this](int32_t a, int32_t b) { return tags[size_t(a)]->number == tags[size_t(b)]->number; }),
        displayOrder.end());

    if (tagCount == 0)
        menuItems = {NEW_ID_TEXT};
    else
        menuItems = {ID_INFO_TEXT, DELETE_ID_TEXT, NEW_ID_TEXT};
}

TagPointer HistoryScreen::tagAt(int32_t position) const
{
    if (position < 0 || position >= int32_t(displayOrder.size()))
        return nullptr;
    return tags[size_t(displayOrder[size_t(position)])];
}

void HistoryScreen::onShow()
{
    reloadList();
    restartScroll();
    app.softKeyBar->setLeft(LABEL_BACK);
    app.softKeyBar->setRight(LABEL_OPTIONS);
}

void HistoryScreen::onHide()
{
    stopScroll();
    menuOpen = false;
}

void HistoryScreen::stopScroll() { rowScroll.stop(window); }

void HistoryScreen::restartScroll() { rowScroll.restart(window); }

void HistoryScreen::onTimer(uint32_t id, int32_t param) { rowScroll.onTimer(window, id); }

std::u16string HistoryScreen::rowText(const Tag& tag)
{
    std::u16string text = tag.artist + u" - " + tag.trackTitle;
    if (text.size() > ROW_TEXT_UNITS) {
        size_t units = ROW_TEXT_UNITS;
        char16_t last = text[units - 1];
        if (last >= 0xD800 && last <= 0xDBFF)
            --units;
        text.resize(units);
    }
    return text;
}

// FileTimeToLocalFileTime and FileTimeToSystemTime, for the month and the day.
std::u16string HistoryScreen::dateText(uint64_t fileTime)
{
    std::time_t seconds = std::time_t(fileTime / FILE_TIME_UNITS_PER_SECOND) - std::time_t(FILE_TIME_EPOCH_OFFSET);
    std::tm local{};
    if (!localtime_r(&seconds, &local))
        return {};
    return asciiText(std::to_string(local.tm_mon + 1) + "/" + std::to_string(local.tm_mday));
}

std::u16string HistoryScreen::waitingText(int32_t count)
{
    return asciiText(std::to_string(count) + (count == 1 ? " ID" : " IDs") + " waiting to be sent");
}

void HistoryScreen::paint(PaintStruct& ps, const Rect& rc)
{
    layoutList();
    DeviceContext& dc = *app.backBufferDc;
    eraseRect(dc, rc);
    drawImage(dc, bannerImage.get(), centred(rc.right, bannerSize.width), 0);
    app.softKeyBar->paint(dc);

    int32_t y = listRect.top;
    for (int32_t p = 0; p < int32_t(displayOrder.size()); ++p) {
        if (p < firstVisible || p >= firstVisible + visibleRows)
            continue;
        Rect row{listRect.left, y, listRect.right, y + lineHeight};
        paintRow(dc, *tags[size_t(displayOrder[size_t(p)])], row, p == selectedPos);
        y += lineHeight + 1;
    }
    for (int32_t i = 0; i < MAX_TAGS; ++i) {
        int32_t top = listRect.top + i * (lineHeight + 1);
        rowRects[size_t(i)] =
            i < tagCount && i < visibleRows ? Rect{listRect.left, top, listRect.right, top + lineHeight} : NO_ROW;
    }

    if (waitingCount > 0) {
        dc.selectFont(listFont.get());
        dc.selectPen(linePen);
        dc.moveTo(waitingRect.left, waitingRect.top - 1);
        dc.lineTo(waitingRect.right + 1, waitingRect.top - 1);
        dc.setBkColor(WHITE);
        Rect text = waitingRect;
        dc.drawText(waitingText(waitingCount), text, DATE_FORMAT);
    }
    if (menuOpen)
        paintMenu(dc, rc);
    copyBackBuffer(ps, rc);
}

void HistoryScreen::paintRow(DeviceContext& dc, const Tag& tag, const Rect& row, bool highlighted)
{
    dc.selectFont(listFont.get());
    if (highlighted) {
        dc.fillRect(Rect{row.left, row.top, row.right, row.bottom + 1}, highlightBrush);
        dc.setBkColor(HIGHLIGHT);
    } else {
        dc.selectPen(linePen);
        dc.moveTo(row.left, row.top);
        dc.lineTo(row.right + 1, row.top);
        dc.setBkColor(WHITE);
    }

    Rect date{row.left, row.top + 1, row.left + DATE_WIDTH, row.bottom};
    dc.drawText(dateText(tag.created), date, DATE_FORMAT);

    std::u16string title = rowText(tag);
    Rect place{row.left + DATE_WIDTH + 1, row.top + 1, row.right, row.bottom};
    if (!highlighted) {
        dc.drawText(title, place, TITLE_FORMAT);
        return;
    }
    Rect measured = place;
    dc.drawText(title, measured, TITLE_FORMAT | DT_CALCRECT);
    scrollOverflow = measured.width() - place.width();
    Rect shifted = measured;
    shifted.bottom = place.bottom;
    if (scrollOverflow > 0)
        shifted.left -= scrollOffset;
    Region clip = createRectRgn(place.left, place.top, place.right, place.bottom);
    dc.selectClipRgn(&clip);
    dc.drawText(title, shifted, TITLE_FORMAT);
    dc.selectClipRgn(nullptr);
}

void HistoryScreen::paintMenu(DeviceContext& dc, const Rect& rc)
{
    int32_t itemHeight = lineHeight + MENU_ITEM_PADDING;
    int32_t boxHeight = tagCount > 0 ? MENU_ITEMS * itemHeight : itemHeight;
    int32_t barTop = rc.bottom - app.softKeyBar->height();
    menuBox = Rect{rc.right - MENU_WIDTH, barTop - boxHeight, rc.right, barTop};
    menuFrame = Rect{menuBox.left - FRAME_LEFT_TOP, menuBox.top - FRAME_LEFT_TOP, menuBox.right + FRAME_RIGHT_BOTTOM,
                     menuBox.bottom + FRAME_RIGHT_BOTTOM};
    dc.fillRect(menuFrame, blackBrush);
    dc.fillRect(menuBox, whiteBrush);
    dc.selectFont(listFont.get());

    menuItemHeight = tagCount > 0 ? boxHeight / MENU_ITEMS : boxHeight;
    int32_t y = menuBox.top;
    for (size_t i = 0; i < menuItems.size(); ++i) {
        Rect item{menuBox.left, y, menuBox.right, y + menuItemHeight};
        // The single "New ID!" is always highlighted.
        bool highlighted = tagCount == 0 || int32_t(i) == selectedMenuItem;
        if (highlighted)
            dc.fillRect(item, highlightBrush);
        dc.setBkColor(highlighted ? HIGHLIGHT : WHITE);
        Rect text = item;
        dc.drawText(menuItems[i], text, MENU_FORMAT);
        menuItemRects[i] = item;
        y += menuItemHeight;
    }
    dc.setBkColor(WHITE);
}

void HistoryScreen::wrapSelection()
{
    // With nothing listed the selection rests on the top row.
    if (tagCount == 0) {
        selectedPos = 0;
        firstVisible = 0;
    } else if (selectedPos < 0) {
        selectedPos = tagCount - 1;
        firstVisible = std::max(0, tagCount - visibleRows);
    } else if (selectedPos >= tagCount) {
        selectedPos = 0;
        firstVisible = 0;
    }
}

int32_t HistoryScreen::onKey(uint32_t key, int32_t keyData)
{
    if (menuOpen) {
        switch (key) {
        case VK_RETURN:
        case VK_RIGHT: performAction(); break;
        case VK_LEFT:
        case VK_F1:
        case VK_F2:
            menuOpen = false;
            restartScroll();
            break;
        case VK_UP: selectedMenuItem -= 1; break;
        case VK_DOWN: selectedMenuItem += 1; break;
        default: break;
        }
        // Three positions, even when the menu shows one item.
        if (selectedMenuItem > MENU_ITEMS - 1)
            selectedMenuItem = 0;
        else if (selectedMenuItem < 0)
            selectedMenuItem = MENU_ITEMS - 1;
    } else {
        switch (key) {
        case VK_RETURN:
        case VK_RIGHT: performAction(); break;
        case VK_ESCAPE:
        case VK_LEFT:
        case VK_F1: switchScreen(popHistory()); break;
        case VK_UP:
            selectedPos -= 1;
            if (selectedPos < firstVisible)
                firstVisible -= 1;
            restartScroll();
            break;
        case VK_DOWN:
            selectedPos += 1;
            if (selectedPos >= firstVisible + visibleRows)
                firstVisible += 1;
            restartScroll();
            break;
        case VK_F2:
            menuOpen = true;
            stopScroll();
            break;
        default: break;
        }
        wrapSelection();
    }
    redrawWindow(window, nullptr, nullptr, REDRAW);
    return 0;
}

int32_t HistoryScreen::onTap(uint32_t flags, uint32_t position)
{
    if (onSoftKeyTap(flags, position))
        return 1;
    int32_t x = int32_t(loWord(position));
    int32_t y = int32_t(hiWord(position));
    if (menuOpen) {
        int32_t shown = tagCount > 0 ? MENU_ITEMS : 1;
        for (int32_t i = 0; i < shown; ++i) {
            if (!pointInRect(x, y, menuItemRects[size_t(i)]))
                continue;
            selectedMenuItem = i;
            redrawWindow(window, nullptr, nullptr, REDRAW_NOW);
            platform::sleep(TAP_FEEDBACK_MILLISECONDS);
            performAction();
            redrawWindow(window, nullptr, nullptr, REDRAW_NOW);
            return 1;
        }
    }
    // With the menu open too: the tapped row is selected and the highlighted
    // menu item is carried out on it.
    for (int32_t i = 0; i < visibleRows && i < tagCount && i < MAX_TAGS; ++i) {
        if (!pointInRect(x, y, rowRects[size_t(i)]))
            continue;
        selectedPos = firstVisible + i;
        stopScroll();
        redrawWindow(window, nullptr, nullptr, REDRAW_NOW);
        platform::sleep(TAP_FEEDBACK_MILLISECONDS);
        performAction();
        redrawWindow(window, nullptr, nullptr, REDRAW_NOW);
        return 1;
    }
    return 0;
}

void HistoryScreen::performAction()
{
    auto showOnResultScreen = [](TagPointer tag) {
        switchScreen(RESULT_SCREEN);
        if (auto* result = dynamic_cast<ResultScreen*>(currentScreenObject()))
            result->setTag(std::move(tag));
        pushHistory(HISTORY_SCREEN);
    };
    auto newIdentification = [] {
        switchScreen(LISTENING_SCREEN);
        pushHistory(HISTORY_SCREEN);
    };

    if (!menuOpen) {
        if (TagPointer tag = tagAt(selectedPos))
            showOnResultScreen(std::move(tag));
        return;
    }
    if (tagCount == 0) {
        newIdentification();
        return;
    }
    // Every item closes the menu; one on a position without a tag does nothing more.
    menuOpen = false;
    switch (selectedMenuItem) {
    case ID_INFO_ITEM:
        if (TagPointer tag = tagAt(selectedPos))
            showOnResultScreen(std::move(tag));
        break;
    case DELETE_ID_ITEM:
        if (TagPointer tag = tagAt(selectedPos)) {
            TagStore::deleteTagFiles(tag->number);
            selectedPos = std::max(0, selectedPos - 1);
            // A deletion at the top of a scrolled list would leave the
            // highlight above the rows shown: the list follows it.
            if (selectedPos < firstVisible)
                firstVisible = selectedPos;
            reloadList();
        }
        break;
    case NEW_ID_ITEM: newIdentification(); break;
    default: break;
    }
}

} // namespace harklet
