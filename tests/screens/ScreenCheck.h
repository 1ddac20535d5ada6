// Pixel checks for the screens: the expected picture of a client area is
// composed from the program's own picture resources at the positions a screen
// must use, and compared with what the headless display shows.
#pragma once

#include "tests/support/TestApp.h"

#include "platform/drawing/Bitmap.h"
#include "screens/MessageScreen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace harklet::test {

// A picture resource, decoded as the program decodes it; aborts the test when missing.
const platform::Bitmap& picture(int32_t id);

// A client-sized white canvas on which the expected pictures are placed.
class ExpectedClient {
public:
    ExpectedClient(int32_t width, int32_t height);
    // The picture copied whole at (x, y), clipped by the canvas as the back buffer clips.
    ExpectedClient& place(int32_t id, int32_t x, int32_t y);
    ExpectedClient& place(const platform::Bitmap& image, int32_t x, int32_t y);
    ExpectedClient& fill(const platform::Rect& rect, platform::Pixel pixel);
    // The soft-key band along the bottom with its labels; NO_PICTURE for none.
    ExpectedClient& softKeys(int32_t leftLabel, int32_t rightLabel);
    const platform::Bitmap& bitmap() const { return bitmap_; }

private:
    platform::Bitmap bitmap_;
};

// Whether the region of the client area shows the same pixels as the expected
// canvas; on failure, the first differing pixel and how many differ.
::testing::AssertionResult clientShows(TestApp& phone, const ExpectedClient& expected, const platform::Rect& region);
::testing::AssertionResult clientShows(TestApp& phone, const ExpectedClient& expected);

// The region of the client area filled with one pixel value.
::testing::AssertionResult clientIsPlain(TestApp& phone, const platform::Rect& region, platform::Pixel pixel);

// A key pressed and released, or a tap at a point of the client area.
struct UserInput {
    uint32_t key = 0; // 0 for a tap
    int32_t x = 0;
    int32_t y = 0;
};
inline UserInput key(uint32_t virtualKey) { return UserInput{virtualKey}; }
inline UserInput tapAt(int32_t x, int32_t y) { return UserInput{0, x, y}; }
void give(TestApp& phone, const std::vector<UserInput>& inputs);

// The splash leaves after three seconds; this brings the program to the main menu.
void skipSplash(TestApp& phone);

// A message screen that counts how often it was shown.
class CountingMessageScreen : public MessageScreen {
public:
    using MessageScreen::MessageScreen;
    void onShow() override
    {
        ++showings;
        MessageScreen::onShow();
    }
    int showings = 0;
};
// Puts a counting message screen into the empty table entry id (10 or 11),
// so that the program's later switches there show and count it.
CountingMessageScreen& countShowings(ScreenId id);

constexpr int32_t NO_PICTURE = -1;
constexpr int32_t BAND_HEIGHT = 21;
constexpr platform::Pixel WHITE_PIXEL = pixelOf(255, 255, 255);
constexpr platform::Pixel BAR_PIXEL = pixelOf(0, 119, 192);
constexpr platform::Pixel HIGHLIGHT_PIXEL = pixelOf(255, 252, 0);

} // namespace harklet::test
