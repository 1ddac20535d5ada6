// The hub of the program: the title banner, four stacked picture items and the
// small logo in the bottom-right corner. Up and down move the highlight; the
// action key or a tap carries the item out; the back key sends the program to
// the background. It draws no soft-key bar.
#pragma once

#include "platform/drawing/Bitmap.h"
#include "ui/Screen.h"

#include <array>

namespace harklet {

class MainMenuScreen : public Screen {
public:
    MainMenuScreen(platform::Instance instance, platform::Window* window);
    ~MainMenuScreen() override;

    void paint(platform::PaintStruct& ps, const platform::Rect& rc) override;
    int32_t onKey(uint32_t key, int32_t keyData) override;
    int32_t onTap(uint32_t flags, uint32_t position) override;

    static constexpr int32_t ITEM_COUNT = 4;
    static constexpr int32_t ID_SONG_ITEM = 0;
    static constexpr int32_t MANAGE_IDS_ITEM = 1;
    static constexpr int32_t HELP_ITEM = 2;
    static constexpr int32_t EXIT_ITEM = 3;
    // How long a tapped item shows its highlight before it is carried out.
    static constexpr uint32_t TAP_FEEDBACK_MILLISECONDS = 100;

private:
    // Carries out the highlighted item. After the exit item every screen, this
    // one included, is gone: the caller must not touch the object again.
    void activateItem();

    platform::BitmapHandle bannerImage;
    std::array<platform::BitmapHandle, ITEM_COUNT> itemImages;
    platform::BitmapHandle logoImage;
    std::array<platform::BitmapHandle, ITEM_COUNT> selectedItemImages;
    platform::BitmapSize bannerSize;
    int32_t selectedItem = ID_SONG_ITEM;
    // Where the last paint put each item. Until the first paint they lie
    // inside out, so that no tap hits them, not even one at (0, 0).
    std::array<platform::Rect, ITEM_COUNT> itemRects;
};

} // namespace harklet
