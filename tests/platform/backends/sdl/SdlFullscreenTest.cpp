// The desktop backend filling the screen, on an X server of the test's own
// (Xvfb, whose screen the test reads back from the file it keeps it in): the
// display scaled by the largest whole factor that fits and centred on black,
// and clicks and lifted fingers landing on the display pixel under them.
// SDL's Wayland video of this release cannot start on a compositor without a
// seat, which a headless compositor is, so the X server stands in for one.
#include "platform/backends/sdl/SdlBackend.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestApp.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace platform;

namespace harklet::test {
namespace {

constexpr const char* X_SERVER = "/usr/bin/Xvfb";
constexpr int SCREEN = 1000;
constexpr auto HANG_GUARD = std::chrono::seconds(60);

uint32_t bigEndian(const std::string& bytes, size_t at)
{
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
}

// The X server's screen, read from the window dump it keeps in its folder.
struct Screenshot {
    std::string bytes;
    size_t data = 0;
    uint32_t width = 0, height = 0, rowBytes = 0;

    explicit Screenshot(const std::filesystem::path& dump)
    {
        std::ifstream in(dump, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        if (bytes.size() < 100)
            return;
        // The dump's header: its size, then the picture's layout; colour map entries of 12 bytes follow it.
        width = bigEndian(bytes, 16);
        height = bigEndian(bytes, 20);
        rowBytes = bigEndian(bytes, 48);
        data = bigEndian(bytes, 0) + size_t(bigEndian(bytes, 76)) * 12;
        if (bytes.size() < data + size_t(rowBytes) * height)
            width = height = 0;
    }
    // 0xRRGGBB; pixels of 32 bits, blue first.
    Pixel at(int32_t x, int32_t y) const
    {
        size_t i = data + size_t(y) * rowBytes + size_t(x) * 4;
        return Pixel(uint8_t(bytes[i + 2])) << 16 | Pixel(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i]);
    }
};

class SdlFullscreenTest : public ::testing::Test {
protected:
    TempFolder folder;
    pid_t server = -1;

    void SetUp() override
    {
        if (access(X_SERVER, X_OK) != 0)
            GTEST_SKIP() << X_SERVER << " is not installed (scripts/install-deps.sh installs it)";
        // The server picks a free display number and writes it to the pipe.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        std::string fd = std::to_string(ready[1]);
        std::string size = std::to_string(SCREEN) + "x" + std::to_string(SCREEN) + "x24";
        std::vector<std::string> arguments = {X_SERVER, "-displayfd",           fd,          "-screen", "0", size,
                                              "-fbdir", folder.path().string(), "-nolisten", "tcp"};
        server = startChild(arguments);
        close(ready[1]);
        ASSERT_GT(server, 0);
        std::string number;
        char c;
        while (read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        ASSERT_FALSE(number.empty()) << "the X server did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("SDL_VIDEODRIVER");
    }
    void TearDown() override
    {
        backend.reset();
        if (server > 0)
            stopChild(server);
    }

    std::vector<InputEvent> takeInput()
    {
        std::vector<InputEvent> events;
        backend->poll(events);
        return events;
    }
    // Presents the display until the screen shows its first and last pixels
    // at the given corners.
    Screenshot shown(const Bitmap& display, int32_t left, int32_t top, int32_t right, int32_t bottom)
    {
        auto end = std::chrono::steady_clock::now() + HANG_GUARD;
        while (true) {
            backend->present(display);
            takeInput();
            Screenshot screen(folder.path() / "Xvfb_screen0");
            bool drawn = screen.width == SCREEN && screen.at(left, top) == display.pixel(0, 0) &&
                         screen.at(right, bottom) == display.pixel(display.width() - 1, display.height() - 1);
            if (drawn || std::chrono::steady_clock::now() > end)
                return screen;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::unique_ptr<SdlBackend> backend;
};

// Every display pixel its own colour, none of them black.
Bitmap pattern(int32_t width, int32_t height)
{
    Bitmap display(width, height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            display.row(y)[x] = Pixel(x & 0xFF) << 16 | Pixel(y & 0xFF) << 8 | Pixel(0x80 | (x >> 8) << 2 | (y >> 8));
    return display;
}

TEST_F(SdlFullscreenTest, DisplayIsScaledByTheLargestWholeFactorAndCentredOnBlack)
{
    struct Case {
        int32_t width, height;
        int32_t scale, left, top; // from the 1000 x 1000 screen: 1000 / 320 = 3 whole times
    };
    const Case cases[] = {
        {240, 320, 3, (SCREEN - 720) / 2, (SCREEN - 960) / 2},
        {320, 240, 3, (SCREEN - 960) / 2, (SCREEN - 720) / 2},
        {240, 480, 2, (SCREEN - 480) / 2, (SCREEN - 960) / 2},
    };
    std::string error;
    backend = SdlBackend::create(240, 320, 2, error, WindowMode::FULLSCREEN);
    ASSERT_TRUE(backend) << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        Bitmap display = pattern(c.width, c.height);
        int32_t right = c.left + c.width * c.scale - 1;
        int32_t bottom = c.top + c.height * c.scale - 1;
        Screenshot screen = shown(display, c.left, c.top, right, bottom);
        ASSERT_EQ(screen.width, uint32_t(SCREEN));
        const struct {
            int32_t x, y;   // the screen pixel
            int32_t dx, dy; // the display pixel it shows, or -1 for the border
        } points[] = {
            {c.left, c.top, 0, 0},
            {right, c.top, c.width - 1, 0},
            {c.left, bottom, 0, c.height - 1},
            {right, bottom, c.width - 1, c.height - 1},
            {c.left + c.scale * 10 + 1, c.top + c.scale * 20 + 1, 10, 20},
            {c.left + c.scale * 11 - 1, c.top + c.scale * 21 - 1, 10, 20},
            {c.left - 1, c.top, -1, -1},
            {right + 1, bottom, -1, -1},
            {c.left, c.top - 1, -1, -1},
            {right, bottom + 1, -1, -1},
            {0, 0, -1, -1},
            {SCREEN - 1, SCREEN - 1, -1, -1},
        };
        for (const auto& p : points) {
            Pixel expected = p.dx < 0 ? 0 : display.pixel(p.dx, p.dy);
            EXPECT_EQ(screen.at(p.x, p.y), expected) << "screen pixel " << p.x << ", " << p.y;
        }
    }
}

TEST_F(SdlFullscreenTest, ClicksAndFingersTapTheDisplayPixelUnderThem)
{
    std::string error;
    backend = SdlBackend::create(240, 320, 2, error, WindowMode::FULLSCREEN);
    ASSERT_TRUE(backend) << error;
    Bitmap display = pattern(240, 320);
    shown(display, 140, 20, 859, 979);

    auto click = [](int x, int y, Uint32 which = 0) {
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONUP;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.which = which;
        e.button.x = x;
        e.button.y = y;
        return e;
    };
    // A finger's place comes as a fraction of the window: the middle of a screen pixel.
    auto finger = [](uint32_t type, int x, int y) {
        SDL_Event e{};
        e.type = type;
        e.tfinger.x = (float(x) + 0.5f) / SCREEN;
        e.tfinger.y = (float(y) + 0.5f) / SCREEN;
        return e;
    };
    struct Case {
        const char* what;
        SDL_Event event;
        std::optional<std::pair<int32_t, int32_t>> tap;
    };
    // The display's 720 x 960 picture stands at (140, 20), 3 screen pixels to a display pixel.
    const Case cases[] = {
        {"click on the first pixel", click(140, 20), std::pair{0, 0}},
        {"click in the block of (10, 20)", click(140 + 32, 20 + 61), std::pair{10, 20}},
        {"click on the last pixel", click(859, 979), std::pair{239, 319}},
        {"click on the border left", click(139, 500), std::nullopt},
        {"click on the border below", click(500, 980), std::nullopt},
        {"click SDL made of a touch", click(500, 500, SDL_TOUCH_MOUSEID), std::nullopt},
        {"finger lifted on (0, 0)", finger(SDL_FINGERUP, 141, 21), std::pair{0, 0}},
        {"finger lifted on (239, 319)", finger(SDL_FINGERUP, 858, 978), std::pair{239, 319}},
        {"finger lifted on (100, 200)", finger(SDL_FINGERUP, 140 + 301, 20 + 600), std::pair{100, 200}},
        {"finger put down", finger(SDL_FINGERDOWN, 500, 500), std::nullopt},
        {"finger lifted on the border", finger(SDL_FINGERUP, 900, 500), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SDL_Event e = c.event;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
        std::vector<InputEvent> taps;
        for (const InputEvent& event : takeInput())
            if (event.kind == InputEvent::Kind::TAP)
                taps.push_back(event);
        if (!c.tap) {
            EXPECT_TRUE(taps.empty());
            continue;
        }
        ASSERT_EQ(taps.size(), 1u);
        EXPECT_EQ(taps[0].x, c.tap->first);
        EXPECT_EQ(taps[0].y, c.tap->second);
    }
}

} // namespace
} // namespace harklet::test
