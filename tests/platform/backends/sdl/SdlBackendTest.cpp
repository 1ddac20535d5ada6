// The desktop backend's handling of the window's own events, on SDL's
// offscreen video driver: a window brought back by the desktop, or given
// input while the program is in the background, brings the program back.
#include "platform/backends/sdl/SdlBackend.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace platform;

namespace {

// Drives a real backend by pushing made-up SDL events into SDL's queue and polling the backend for
// the InputEvents it turns them into, and checks drawing by reading the window's surface back.
// SetUp selects the offscreen driver before it creates a 240 x 320 display at zoom 2, and drains
// the queue so that each test starts with no events pending. Tests drain it again wherever a step
// may leave events they don't want to count.
class SdlBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
        std::string error;
        backend = SdlBackend::create(240, 320, 2, error);
        ASSERT_TRUE(backend) << error;
        takeInput(); // whatever the window's opening said
    }
    void TearDown() override { ::unsetenv("SDL_VIDEODRIVER"); }

    std::vector<InputEvent> takeInput()
    {
        std::vector<InputEvent> events;
        backend->poll(events);
        return events;
    }

    static void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1); }
    static SDL_Event windowEvent(SDL_WindowEventID id)
    {
        // The window id stays 0, as in the key and click events, so these tests need a backend
        // that does not drop events for naming no window of its own.
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = id;
        return e;
    }
    static SDL_Event key(uint32_t type, SDL_Keycode code)
    {
        SDL_Event e{};
        e.type = type;
        e.key.keysym.sym = code;
        return e;
    }
    static SDL_Event click(int x, int y)
    {
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONUP;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.x = x;
        e.button.y = y;
        return e;
    }

    std::unique_ptr<SdlBackend> backend;
};

std::vector<InputEvent::Kind> kinds(const std::vector<InputEvent>& events)
{
    std::vector<InputEvent::Kind> out;
    for (const InputEvent& e : events)
        out.push_back(e.kind);
    return out;
}

using Kinds = std::vector<InputEvent::Kind>;
using K = InputEvent::Kind;

TEST_F(SdlBackendTest, BringingTheWindowBackAfterTheProgramHidItAsksForTheFront)
{
    struct Case {
        const char* how;
        std::vector<SDL_Event> events;
        Kinds whileShown;
        Kinds whileHidden;
    };
    const Case cases[] = {
        {"restored from the task bar", {windowEvent(SDL_WINDOWEVENT_RESTORED)}, {}, {K::ACTIVATE}},
        {"mapped again", {windowEvent(SDL_WINDOWEVENT_SHOWN)}, {}, {K::ACTIVATE}},
        {"maximised", {windowEvent(SDL_WINDOWEVENT_MAXIMIZED)}, {}, {K::ACTIVATE}},
        // The key only brings the program back; its release must not act on the screen shown.
        {"a key pressed in it",
         {key(SDL_KEYDOWN, SDLK_RETURN), key(SDL_KEYUP, SDLK_RETURN)},
         {K::KEY_DOWN, K::KEY_UP},
         {K::ACTIVATE}},
        {"a click in it", {click(100, 100)}, {K::TAP}, {K::ACTIVATE}},
        {"restored and clicked",
         {windowEvent(SDL_WINDOWEVENT_RESTORED), click(10, 10)},
         {K::TAP},
         {K::ACTIVATE, K::TAP}},
    };
    // Each case pushes the same events twice, first with the program in front and then after
    // applicationHidden(). The first event that brings the program back is used up by doing so: a
    // click alone gives only ACTIVATE, but after a restore the click finds the program in front
    // again and gives TAP as well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        for (const SDL_Event& e : c.events)
            push(e);
        EXPECT_EQ(kinds(takeInput()), c.whileShown);

        backend->applicationHidden();
        takeInput();
        for (const SDL_Event& e : c.events)
            push(e);
        EXPECT_EQ(kinds(takeInput()), c.whileHidden);
        // Puts the program back in front, since the next case begins with its whileShown half.
        backend->applicationShown(false);
        takeInput();
    }
}

// The desktop window as shown: a pixel of its surface.
uint32_t windowPixel(int x, int y)
{
    SDL_Window* window = nullptr;
    // The backend is not asked for its window, so it is looked up by SDL's ids, which start at 1
    // and rise with each window created in the process.
    for (uint32_t id = 1; id < 100 && !window; ++id)
        window = SDL_GetWindowFromID(id);
    SDL_Surface* surface = window ? SDL_GetWindowSurface(window) : nullptr;
    // A failure value no display pixel can match, as the callers compare with colours masked to 24
    // bits.
    if (!surface || x >= surface->w || y >= surface->h)
        return 0xDEADBEEF;
    const auto* row = static_cast<const uint8_t*>(surface->pixels) + size_t(y) * size_t(surface->pitch);
    uint32_t value = reinterpret_cast<const uint32_t*>(row)[x];
    uint8_t r, g, b;
    SDL_GetRGB(value, surface->format, &r, &g, &b);
    return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}

TEST_F(SdlBackendTest, TheWindowShowsEveryDisplayPixelAsZoomByZoomPixels)
{
    for (auto [width, height] : {std::pair{240, 320}, std::pair{320, 240}}) {
        SCOPED_TRACE(::testing::Message() << width << " x " << height);
        Bitmap display(width, height);
        // Neighbouring pixels differ, so a shifted or swapped row or column shows. x ^ y can pass
        // 255 (256 ^ 0 = 256) and spill above the red byte, hence the mask in the comparisons.
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                display.row(y)[x] = Pixel((x * 7 + y * 13) & 0xFF) << 8 | Pixel(x ^ y) << 16 | Pixel(y & 0xFF);
        backend->present(display);
        takeInput(); // the size change, for a turned display
        // Presented again because the first call may have resized the window, and a resize
        // invalidates the surface SDL handed out before.
        backend->present(display);
        for (int32_t y = 0; y < height; y += 7)
            for (int32_t x = 0; x < width; x += 5)
                for (int32_t dy = 0; dy < 2; ++dy)
                    for (int32_t dx = 0; dx < 2; ++dx)
                        ASSERT_EQ(windowPixel(2 * x + dx, 2 * y + dy), display.pixel(x, y) & 0xFFFFFF)
                            << "display pixel " << x << ", " << y;
        // The strides above miss the last pixel: at 240 x 320 they end at x = 235, y = 315. This
        // checks the far corner, window pixel (479, 639).
        EXPECT_EQ(windowPixel(2 * width - 1, 2 * height - 1), display.pixel(width - 1, height - 1) & 0xFFFFFF);
    }
}

TEST_F(SdlBackendTest, TapsAreInDisplayPixels)
{
    // Odd coordinates show that the division by the zoom rounds down: 201 / 2 gives 100 and 99 / 2
    // gives 49.
    push(click(201, 99));
    std::vector<InputEvent> events = takeInput();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].x, 100);
    EXPECT_EQ(events[0].y, 49);
}

} // namespace
