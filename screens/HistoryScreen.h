// The stored tags: under the "Manage ID's" banner one row per tag, newest
// first, with its date and "artist - track title"; the highlighted row's text
// scrolls sideways when it is too long. The options menu in the bottom-right
// corner shows a tag again ("ID Info"), deletes it ("Delete ID") or starts a
// new identification ("New ID!"). The list is read from the data folder every
// time the screen is shown; while recordings wait to be sent again, a line
// above the soft keys says how many.
#pragma once

#include "platform/drawing/Bitmap.h"
#include "platform/drawing/DeviceContext.h"
#include "platform/drawing/Font.h"
#include "tags/Tag.h"
#include "ui/Screen.h"
#include "ui/ScrollingText.h"

#include <array>
#include <string>
#include <vector>

namespace harklet {

class HistoryScreen : public Screen {
public:
    static constexpr int32_t MAX_TAGS = 10;
    static constexpr int32_t MENU_ITEMS = 3;
    static constexpr int32_t ID_INFO_ITEM = 0;
    static constexpr int32_t DELETE_ID_ITEM = 1;
    static constexpr int32_t NEW_ID_ITEM = 2;
    static constexpr uint32_t SCROLL_PAUSE_TIMER = 300;
    static constexpr uint32_t SCROLL_STEP_TIMER = 301;
    static constexpr uint32_t TAP_FEEDBACK_MILLISECONDS = 100;
    static constexpr int32_t DATE_WIDTH = 50;
    static constexpr int32_t MENU_WIDTH = 100;
    // A row's text holds at most this many 16-bit units.
    static constexpr size_t ROW_TEXT_UNITS = 511;

    HistoryScreen(platform::Instance instance, platform::Window* window);
    ~HistoryScreen() override;

    void paint(platform::PaintStruct& ps, const platform::Rect& rc) override;
    int32_t onKey(uint32_t key, int32_t keyData) override;
    int32_t onTap(uint32_t flags, uint32_t position) override;
    void onTimer(uint32_t id, int32_t param) override;
    void onShow() override;
    void onHide() override;

    // What the screen holds now, for tests.
    int32_t selectedPosition() const { return selectedPos; }
    int32_t firstVisibleRow() const { return firstVisible; }
    int32_t storedTagCount() const { return tagCount; }
    int32_t waitingRecordings() const { return waitingCount; }
    int32_t rowsThatFit() const { return visibleRows; }
    int32_t rowHeight() const { return lineHeight; }
    bool optionsOpen() const { return menuOpen; }
    int32_t selectedMenuEntry() const { return selectedMenuItem; }
    int32_t currentScrollOffset() const { return scrollOffset; }
    int32_t currentScrollOverflow() const { return scrollOverflow; }
    // The tag at a display position, or none.
    TagPointer tagAt(int32_t position) const;

    // "artist - track title", cut to ROW_TEXT_UNITS units, never between the
    // two halves of a character.
    static std::u16string rowText(const Tag& tag);
    // The month and day of a file time in local time, "7/3".
    static std::u16string dateText(uint64_t fileTime);
    // "1 ID waiting to be sent", "3 IDs waiting to be sent".
    static std::u16string waitingText(int32_t count);

private:
    void reloadList();
    void performAction();
    void restartScroll();
    void stopScroll();
    void layoutList();
    void paintRow(platform::DeviceContext& dc, const Tag& tag, const platform::Rect& row, bool highlighted);
    void paintMenu(platform::DeviceContext& dc, const platform::Rect& rc);
    // Wraps the selection after a key with the menu closed.
    void wrapSelection();

    std::array<TagPointer, MAX_TAGS> tags;
    platform::BitmapHandle bannerImage;
    platform::BitmapSize bannerSize;
    platform::FontHandle listFont;
    int32_t lineHeight = 0;
    platform::Pen linePen;
    platform::Brush highlightBrush;
    platform::Brush whiteBrush;
    platform::Brush blackBrush;
    int32_t selectedPos = 0;
    int32_t firstVisible = 0;
    int32_t tagCount = 0;
    int32_t waitingCount = 0;
    // The line of the waiting recordings, empty when none wait.
    platform::Rect waitingRect;
    int32_t visibleRows = 0;
    bool menuOpen = false;
    int32_t selectedMenuItem = 0;
    std::vector<std::u16string> menuItems;
    // The display order: for each position, the slot of tags it shows. Made by
    // every reload, so that an action takes the tag at its position even when
    // the last paint did not show that position.
    std::vector<int32_t> displayOrder;
    int32_t scrollOffset = 0;
    int32_t scrollOverflow = 0;
    // The highlighted row's text.
    ScrollingText rowScroll{SCROLL_PAUSE_TIMER, SCROLL_STEP_TIMER, ScrollingText::Steps::REDRAW, scrollOffset,
                            scrollOverflow};
    platform::Rect menuBox;
    platform::Rect menuFrame;
    platform::Rect listRect;
    std::array<platform::Rect, MAX_TAGS> rowRects;
    std::array<platform::Rect, MENU_ITEMS> menuItemRects;
    int32_t menuItemHeight = 0;
};

} // namespace harklet
