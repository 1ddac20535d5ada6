/*
 * Shows the song handed over with setTag, or the no-match picture, and lets the user pick among
 * its links. Painting also produces the state that input depends on: it measures how far each text
 * overflows for the scrollers, and records the tap areas and the number of links for onTap and
 * onKey. The selected link is a position among the links present, so paintLinks and activateLink
 * must walk LINKS in the same order with the same test. The album art is looked up at the first
 * paint that needs it and kept until onHide.
 */
#include "screens/ResultScreen.h"

#include "platform/files/DeviceFiles.h"
#include "platform/images/Images.h"
#include "platform/messages/MessageLoop.h"
#include "platform/threads/Threads.h"
#include "screens/SmsScreen.h"
#include "tags/TagStore.h"
#include "ui/Browser.h"
#include "ui/Drawing.h"
#include "ui/SoftKeyBar.h"

#include <cstdio>

namespace harklet {

using namespace platform;

namespace {

constexpr int32_t BANNER_PICTURE = 144;
constexpr int32_t NO_MATCH_BANNER_PICTURE = 113;
constexpr int32_t NO_MATCH_PICTURE = 124;
constexpr int32_t PLACEHOLDER_PICTURE = 127;
constexpr int32_t GET_PICTURE = 130;

// Where the parts of the result stand, from the area between the banner and the bar.
constexpr int32_t TEXT_BLOCK_HEIGHT = 40;
constexpr int32_t PICTURE_LEFT = 10;
constexpr int32_t PICTURE_TOP = 45;
constexpr int32_t NARROW_LINKS_LEFT = 133;
constexpr int32_t NARROW_LINKS_TOP = 45;
// The text block ends 105 pixels from the right edge and the links start 100 from it, so 5 pixels
// stay free between them: on a client 320 wide the text ends at 215 and the links begin at 220.
constexpr int32_t WIDE_TEXT_RIGHT_MARGIN = 105;
constexpr int32_t WIDE_LINKS_FROM_RIGHT = 100;
constexpr int32_t WIDE_LINKS_TOP = 15;
// The values start this far right of the labels' column.
constexpr int32_t VALUE_GAP = 10;

constexpr uint32_t VALUE_FORMAT = DT_VCENTER;
constexpr uint32_t LABEL_FORMAT = DT_RIGHT | DT_VCENTER | DT_SINGLELINE;

// Key codes of the back and the new-identification actions besides the named keys.
constexpr uint32_t KEY_BACK_CODE = 1;
constexpr uint32_t KEY_BACK_ALT = 0x5B;
constexpr uint32_t KEY_NEW_ID_CODE = 2;
constexpr uint32_t KEY_NEW_ID_ALT = 0x5C;

constexpr uint32_t REDRAW = RDW_INVALIDATE | RDW_INTERNALPAINT;
// RDW_UPDATENOW makes the paint happen before redrawWindow returns, which onTap needs ahead of its
// sleep.
constexpr uint32_t REDRAW_NOW = RDW_INVALIDATE | RDW_INTERNALPAINT | RDW_UPDATENOW;

} // namespace

// The order here is the order on the screen. The share link must stay last, because activateLink
// stops at the entry without a field, and each entry shares its index with linkImages.
const std::array<ResultScreen::Link, ResultScreen::MAX_LINKS> ResultScreen::LINKS = {{
    {&Tag::ringerUrl, 133, 134},
    {&Tag::fullSongUrl, 128, 129},
    {&Tag::wallpaperUrl, 137, 138},
    {&Tag::recommendUrl, 131, 132},
    {nullptr, 135, 136},
}};

ResultScreen::ResultScreen(Instance instance, Window* window)
    : Screen(instance, window), bannerImage(loadImageResource(instance, BANNER_PICTURE)),
      noMatchBannerImage(loadImageResource(instance, NO_MATCH_BANNER_PICTURE)),
      noMatchImage(loadImageResource(instance, NO_MATCH_PICTURE)),
      placeholderImage(loadImageResource(instance, PLACEHOLDER_PICTURE)),
      getImage(loadImageResource(instance, GET_PICTURE)), textFont(createFontIndirect(screenFont())),
      bannerSize(sizeOf(bannerImage.get())), noMatchSize(sizeOf(noMatchImage.get())), getSize(sizeOf(getImage.get()))
{
    for (size_t i = 0; i < LINKS.size(); ++i) {
        linkImages[i].normal = loadImageResource(instance, LINKS[i].normalImage);
        linkImages[i].highlighted = loadImageResource(instance, LINKS[i].highlightedImage);
        linkImages[i].size = sizeOf(linkImages[i].normal.get());
    }
}

ResultScreen::~ResultScreen()
{
    artistScroll.stop(window);
    trackScroll.stop(window);
}

// Neither repaints nor touches the loaded art; it is onHide that drops the picture of the song
// shown before.
void ResultScreen::setTag(TagPointer newTag) { tag = std::move(newTag); }

// A field holding the text "null" counts as absent, just like an empty one. The share link has no
// field and is present for every tag, so painting a tag leaves linkCount at 1 or more.
bool ResultScreen::linkPresent(const Tag& tag, const Link& link)
{
    if (!link.field)
        return true;
    const std::string& value = tag.*link.field;
    return !value.empty() && value != "null";
}

void ResultScreen::onShow()
{
    app.softKeyBar->setLeft(LABEL_BACK);
    app.softKeyBar->setRight(LABEL_NEW_ID);
    artistScroll.restart(window);
    trackScroll.restart(window);
}

void ResultScreen::releaseArt()
{
    artLoaded = false;
    // artImage may point into loadedArtImage, so it is cleared along with it and does not dangle.
    artImage = nullptr;
    loadedArtImage.reset();
}

// The tag itself stays, so coming back shows the same song, with the first link selected and the
// art looked up again.
void ResultScreen::onHide()
{
    releaseArt();
    artistScroll.stop(window);
    trackScroll.stop(window);
    selectedLink = 0;
}

int32_t ResultScreen::onKey(uint32_t key, int32_t keyData)
{
    switch (key) {
    case KEY_BACK_CODE:
    case VK_ESCAPE:
    case VK_LEFT:
    case KEY_BACK_ALT:
    case VK_F1: switchScreen(popHistory()); break;
    case KEY_NEW_ID_CODE:
    case KEY_NEW_ID_ALT:
    case VK_F2:
        switchScreen(LISTENING_SCREEN);
        pushHistory(RESULT_SCREEN);
        break;
    case VK_RETURN:
        if (tag)
            activateLink();
        break;
    case VK_UP:
        // Wraps around using the count from the last paint: with three links, up from 0 gives -1
        // and then 2, while down from 2 gives 3 and then 0. Without a tag the index does not move.
        if (tag && --selectedLink < 0)
            selectedLink = linkCount - 1;
        break;
    case VK_DOWN:
        if (tag && ++selectedLink >= linkCount)
            selectedLink = 0;
        break;
    default: break;
    }
    redrawWindow(window, nullptr, nullptr, REDRAW);
    return 0;
}

int32_t ResultScreen::onTap(uint32_t flags, uint32_t position)
{
    if (onSoftKeyTap(flags, position))
        return 1;
    if (!tag)
        return 0;
    int32_t x = int32_t(loWord(position));
    int32_t y = int32_t(hiWord(position));
    // Only the first linkCount rectangles belong to the last paint; later entries may be left over
    // from a song with more links.
    for (int32_t i = 0; i < linkCount; ++i) {
        if (!pointInRect(x, y, linkRects[size_t(i)]))
            continue;
        selectedLink = i;
        redrawWindow(window, nullptr, nullptr, REDRAW_NOW);
        platform::sleep(TAP_FEEDBACK_MILLISECONDS);
        activateLink();
        redrawWindow(window, nullptr, nullptr, REDRAW_NOW);
        return 1;
    }
    return 0;
}

// Needs a tag, which both callers check. Counts the present links until it reaches selectedLink.
// If only the full song and the recommendation are present, 0 opens the first and 1 the second,
// while 2 runs into the share entry and falls through to the SMS screen.
void ResultScreen::activateLink()
{
    int32_t position = 0;
    for (const Link& link : LINKS) {
        if (!link.field)
            break;
        if (!linkPresent(*tag, link))
            continue;
        if (position == selectedLink) {
            LaunchURL(((*tag).*link.field).c_str());
            return;
        }
        ++position;
    }
    // The share link: the SMS screen holds the tag from then on too.
    switchScreen(SMS_SCREEN);
    // The current screen is asked for after the switch; if it is not an SmsScreen, the cast gives
    // null and no tag is handed over.
    if (auto* sms = dynamic_cast<SmsScreen*>(currentScreenObject()))
        sms->setTag(tag);
    pushHistory(RESULT_SCREEN);
}

void ResultScreen::onTimer(uint32_t id, int32_t param)
{
    // The artist's scroller reports whether the timer was its own; other ids are passed on to the
    // track's.
    if (!artistScroll.onTimer(window, id))
        trackScroll.onTimer(window, id);
}

void ResultScreen::paint(PaintStruct& ps, const Rect& rc)
{
    DeviceContext& dc = *app.backBufferDc;
    eraseRect(dc, rc);
    // Both banners are as wide; the one without a song is copied at the other's size.
    Bitmap* banner = tag ? bannerImage.get() : noMatchBannerImage.get();
    if (banner) {
        app.imageDc->selectBitmap(banner);
        dc.bitBlt(centred(rc.right, bannerSize.width), 0, bannerSize.width, bannerSize.height, *app.imageDc, 0, 0);
    }
    if (tag) {
        paintResult(dc, rc);
    } else {
        // Centres the picture between banner and bar. With a client 320 high, a banner of 40, a
        // bar of 26 and a picture of 100, its top is 40 + 254 / 2 - 50 = 117.
        int32_t barHeight = app.softKeyBar->height();
        drawImage(dc, noMatchImage.get(), centred(rc.right, noMatchSize.width),
                  rc.top + bannerSize.height + (rc.bottom - barHeight - rc.top - bannerSize.height) / 2 -
                      noMatchSize.height / 2);
    }
    app.softKeyBar->paint(dc);
    copyBackBuffer(ps, rc);
}

void ResultScreen::paintResult(DeviceContext& dc, const Rect& rc)
{
    int32_t l = rc.left;
    int32_t r = rc.right;
    int32_t t = rc.top + bannerSize.height;
    // A client exactly 240 wide still gets the narrow layout.
    if (r <= WIDE_LAYOUT_THRESHOLD) {
        paintTextBlock(dc, {l, t, r, t + TEXT_BLOCK_HEIGHT});
        paintPicture(dc, l + PICTURE_LEFT, t + PICTURE_TOP);
        paintLinks(dc, l + NARROW_LINKS_LEFT, t + NARROW_LINKS_TOP);
    } else {
        paintTextBlock(dc, {l, t, r - WIDE_TEXT_RIGHT_MARGIN, t + TEXT_BLOCK_HEIGHT});
        paintPicture(dc, l + PICTURE_LEFT, t + PICTURE_TOP);
        paintLinks(dc, r - WIDE_LINKS_FROM_RIGHT, t + WIDE_LINKS_TOP);
    }
}

// The labels take a fifth of the width and the values the rest after a gap. In a block 240 by 40
// at the left edge, labels end at 47 and values run from 58 to 240, with the track row starting 20
// pixels below the artist row.
void ResultScreen::paintTextBlock(DeviceContext& dc, const Rect& block)
{
    int32_t l = block.left, t = block.top, r = block.right, b = block.bottom;
    int32_t w = r - l;
    int32_t h = b - t;
    Rect artistLabel{l, t, l + w / 5 - 1, t + h / 2 - 1};
    Rect trackLabel{l, t + h / 2, l + w / 5 - 1, b};
    Rect artistPlace{l + w / 5 + VALUE_GAP, t, r, t + h / 2 - 1};
    Rect trackPlace{l + w / 5 + VALUE_GAP, t + h / 2, r, b};

    dc.setBkColor(WHITE);
    Font* previous = dc.selectFont(textFont.get());
    paintValue(dc, tag->artist, artistPlace, artistOffset, artistOverflow);
    paintValue(dc, tag->trackTitle, trackPlace, trackOffset, trackOverflow);
    dc.setBkColor(WHITE);
    dc.drawText(u"Artist:", artistLabel, LABEL_FORMAT);
    dc.drawText(u"Track:", trackLabel, LABEL_FORMAT);
    // Puts the earlier font back, so that the shared back buffer does not keep a font this screen
    // owns.
    dc.selectFont(previous);
}

void ResultScreen::paintValue(DeviceContext& dc, const std::u16string& value, const Rect& place, int32_t offset,
                              int32_t& overflow)
{
    Rect measured = place;
    // DT_CALCRECT draws nothing; it only resizes the rectangle to the text.
    dc.drawText(value, measured, DT_CALCRECT);
    overflow = (measured.right - measured.left) - (place.right - place.left);
    if (overflow <= 0) {
        Rect drawn = place;
        dc.drawText(value, drawn, VALUE_FORMAT);
        return;
    }
    // Moves the text left by the scroll offset. In a place from 58 to 240, a text 250 wide
    // overflows by 68; at offset 68 it starts at -10 and its end meets the right edge at 240.
    Rect drawn = measured;
    drawn.left -= offset;
    drawn.bottom = place.bottom;
    // Without the clip, the shifted text would run over the label on the left and past the place
    // on the right. It is removed afterwards so that later drawing is not cut.
    Region clip = createRectRgn(place.left, place.top, place.right, place.bottom);
    dc.selectClipRgn(&clip);
    dc.drawText(value, drawn, VALUE_FORMAT);
    dc.selectClipRgn(nullptr);
}

void ResultScreen::paintPicture(DeviceContext& dc, int32_t x, int32_t y)
{
    // Done once until releaseArt, even when the placeholder is the outcome, so that the repaints
    // of a scrolling title do not go to the file each time.
    if (!artLoaded) {
        std::u16string path = TagStore::jpgPath(tag->number);
        auto hostFile = platform::hostPath(path);
        if (hostFile) {
            if (std::FILE* file = std::fopen(hostFile->c_str(), "rb")) {
                std::fclose(file);
                loadedArtImage = loadImageFile(path);
            }
        }
        // No file, an empty one or one that is no picture: the placeholder.
        artImage = loadedArtImage ? loadedArtImage.get() : placeholderImage.get();
        artSize = sizeOf(artImage);
        artLoaded = true;
    }
    drawImage(dc, artImage, x, y);
}

void ResultScreen::paintLinks(DeviceContext& dc, int32_t x, int32_t y)
{
    drawImage(dc, getImage.get(), x, y);
    // The running distance from y to the next link, starting below the "get:" picture. Absent
    // links take no room: with that picture 20 high and links 18 high, the first two present ones
    // stand at y + 20 and y + 38.
    int32_t f = getSize.height;
    // The ringtone link's highlighted picture gives every link's tap area.
    BitmapSize tapArea = sizeOf(linkImages[0].highlighted.get());
    int32_t i = 0;
    for (size_t n = 0; n < LINKS.size(); ++n) {
        if (!linkPresent(*tag, LINKS[n]))
            continue;
        const LinkImages& images = linkImages[n];
        Bitmap* image = i == selectedLink ? images.highlighted.get() : images.normal.get();
        if (image) {
            app.imageDc->selectBitmap(image);
            dc.bitBlt(x, y + f, images.size.width, images.size.height, *app.imageDc, 0, 0);
        }
        // Indexed by position among the present links, not by table entry, to match selectedLink
        // and onTap.
        linkRects[size_t(i)] = {x, y + f, x + tapArea.width, y + f + tapArea.height};
        f += images.size.height;
        ++i;
    }
    linkCount = i;
}

} // namespace harklet
