// The identified song: under the banner the artist and the track title (each
// scrolling sideways when too long for its place), the album art, and under
// "get:" the links to the song's offers and the share link. Without a song it
// shows the no-match picture. Entered from the sending screen and from the
// history, which hand over the tag with setTag right after the switch.
#pragma once

#include "platform/drawing/Bitmap.h"
#include "platform/drawing/Font.h"
#include "tags/Tag.h"
#include "ui/Screen.h"
#include "ui/ScrollingText.h"

#include <array>
#include <string>

namespace harklet {

class ResultScreen : public Screen {
public:
    static constexpr uint32_t ARTIST_PAUSE_TIMER = 400;
    static constexpr uint32_t ARTIST_STEP_TIMER = 401;
    static constexpr uint32_t TRACK_PAUSE_TIMER = 402;
    static constexpr uint32_t TRACK_STEP_TIMER = 403;
    static constexpr uint32_t TAP_FEEDBACK_MILLISECONDS = 100;
    // A client wider than this has the links beside the text instead of below it.
    static constexpr int32_t WIDE_LAYOUT_THRESHOLD = 240;
    static constexpr int32_t MAX_LINKS = 5;

    ResultScreen(platform::Instance instance, platform::Window* window);
    ~ResultScreen() override;

    // The song to show, or none for no match. Drops the tag shown before.
    void setTag(TagPointer newTag);

    void paint(platform::PaintStruct& ps, const platform::Rect& rc) override;
    int32_t onKey(uint32_t key, int32_t keyData) override;
    int32_t onTap(uint32_t flags, uint32_t position) override;
    void onTimer(uint32_t id, int32_t param) override;
    void onShow() override;
    void onHide() override;

    const TagPointer& currentTag() const { return tag; }
    int32_t currentSelectedLink() const { return selectedLink; }
    int32_t currentLinkCount() const { return linkCount; }
    const platform::Rect& linkRect(int32_t i) const { return linkRects[size_t(i)]; }
    int32_t currentArtistOffset() const { return artistOffset; }
    int32_t currentTrackOffset() const { return trackOffset; }
    int32_t currentArtistOverflow() const { return artistOverflow; }
    int32_t currentTrackOverflow() const { return trackOverflow; }

private:
    struct LinkImages {
        platform::BitmapHandle normal;
        platform::BitmapHandle highlighted;
        platform::BitmapSize size;
    };
    struct Link {
        std::string Tag::*field; // none: the share link
        int32_t normalImage;
        int32_t highlightedImage;
    };
    static const std::array<Link, MAX_LINKS> LINKS;

    static bool linkPresent(const Tag& tag, const Link& link);
    void activateLink();
    void paintResult(platform::DeviceContext& dc, const platform::Rect& rc);
    void paintTextBlock(platform::DeviceContext& dc, const platform::Rect& block);
    void paintValue(platform::DeviceContext& dc, const std::u16string& value, const platform::Rect& place,
                    int32_t offset, int32_t& overflow);
    void paintPicture(platform::DeviceContext& dc, int32_t x, int32_t y);
    void paintLinks(platform::DeviceContext& dc, int32_t x, int32_t y);
    void releaseArt();

    TagPointer tag;
    platform::BitmapHandle bannerImage;
    platform::BitmapHandle noMatchBannerImage;
    platform::BitmapHandle noMatchImage;
    platform::BitmapHandle placeholderImage;
    // The picture from the tag's .jpg file; artImage points at it or at the placeholder.
    platform::BitmapHandle loadedArtImage;
    platform::Bitmap* artImage = nullptr;
    platform::BitmapHandle getImage;
    std::array<LinkImages, MAX_LINKS> linkImages;
    platform::FontHandle textFont;
    platform::BitmapSize bannerSize;
    platform::BitmapSize noMatchSize;
    platform::BitmapSize artSize;
    platform::BitmapSize getSize;
    int32_t selectedLink = 0;
    int32_t linkCount = 1;
    std::array<platform::Rect, MAX_LINKS> linkRects{};
    bool artLoaded = false;
    bool artistScrollEnabled = true;
    int32_t artistOffset = 0;
    int32_t artistOverflow = 0;
    int32_t trackOffset = 0;
    int32_t trackOverflow = 0;
    // The artist scrolls through once a run, without redraws of its own: the
    // track title's steps repaint often enough.
    ScrollingText artistScroll{ARTIST_PAUSE_TIMER, ARTIST_STEP_TIMER, ScrollingText::Steps::QUIET,
                               artistOffset,       artistOverflow,    &artistScrollEnabled};
    ScrollingText trackScroll{TRACK_PAUSE_TIMER, TRACK_STEP_TIMER, ScrollingText::Steps::REDRAW, trackOffset,
                              trackOverflow};
};

} // namespace harklet
