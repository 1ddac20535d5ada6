// The help: under the "Help Me Out" banner a list of four section titles; the
// chosen section's text replaces the list, word-wrapped into a fixed rectangle
// with no scrolling. The fourth section is the about text with the product's
// name and version.
#pragma once

#include "platform/drawing/Bitmap.h"
#include "platform/drawing/DeviceContext.h"
#include "platform/drawing/Font.h"
#include "ui/Screen.h"

#include <array>
#include <string>

namespace harklet {

class HelpScreen : public Screen {
public:
    HelpScreen(platform::Instance instance, platform::Window* window);
    ~HelpScreen() override;

    void paint(platform::PaintStruct& ps, const platform::Rect& rc) override;
    int32_t onKey(uint32_t key, int32_t keyData) override;
    int32_t onTap(uint32_t flags, uint32_t position) override;
    void onShow() override;
    void onHide() override;

    static constexpr int32_t SECTION_COUNT = 4;
    static constexpr int32_t ABOUT_SECTION = 3;
    static constexpr int32_t FONT_HEIGHT = 16;
    // Room given to the texts, in characters with the terminating zero.
    static constexpr size_t TEXT_BUFFER_CHARS = 512;
    static constexpr uint32_t TAP_FEEDBACK_MILLISECONDS = 100;

private:
    void openSection();
    void paintList(platform::DeviceContext& dc, const platform::Rect& cr);
    void paintSection(platform::DeviceContext& dc, const platform::Rect& cr);
    std::u16string sectionText() const;

    platform::BitmapHandle bannerImage;
    platform::FontHandle helpFont;
    platform::BitmapSize bannerSize;
    platform::Brush highlightBrush;
    bool sectionOpen = false;
    int32_t selectedSection = 0;
    // The list rows as last painted. Taps are tested against them while a
    // section is open too, so a tap where a row stood opens that row's section.
    // Until the first list paint they lie inside out and no tap hits them.
    std::array<platform::Rect, SECTION_COUNT> rowRects;
    std::u16string productName;
    std::array<std::u16string, SECTION_COUNT> sectionTitles;
};

} // namespace harklet
