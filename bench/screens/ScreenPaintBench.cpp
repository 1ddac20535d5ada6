// The paint of the splash, the main menu, the help (list, a word-wrapped
// section, the about text) and the message screen, on the upright QVGA display
// and on one twice as large, each beside its physical bound: a memcpy of the
// same client-area frame. The help section's text is drawn with glyphs from the
// font's cache; the draw with a cold cache is measured beside it, so the figures
// show that a repaint rasterises nothing.
#include "app/Application.h"
#include "core/DataFolder.h"
#include "platform/backends/headless/HeadlessBackend.h"
#include "platform/drawing/DeviceContext.h"
#include "platform/drawing/Font.h"
#include "platform/window/Window.h"
#include "resources/EmbeddedResources.h"
#include "ui/App.h"
#include "ui/Screen.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace harklet;
using namespace platform;

namespace {

// A started program on the headless backend with its own data folder.
class Program {
public:
    Program(int32_t displayWidth, int32_t displayHeight)
        : folder(std::filesystem::temp_directory_path() / ("harklet-bench-screens-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(folder);
        session = std::make_unique<HeadlessSession>(DeviceOptions{.displayWidth = displayWidth,
                                                                  .displayHeight = displayHeight,
                                                                  .dataFolder = folder / "data",
                                                                  .settingsFile = folder / "harklet.reg",
                                                                  .dataFolderOnDevice = std::u16string(DATA_FOLDER)});
        startApplication(&resources::embedded(), SW_SHOW);
        session->runUntilIdle();
    }
    ~Program()
    {
        exitApplication();
        session->runUntilIdle();
        session.reset();
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    void press(std::initializer_list<uint32_t> keys)
    {
        for (uint32_t key : keys)
            session->pressKey(key);
    }

    std::filesystem::path folder;
    std::unique_ptr<HeadlessSession> session;
};

enum class View { Splash, MainMenu, HelpList, HelpSection, About, Message };

void bring(Program& program, View view)
{
    if (view == View::Splash)
        return;
    program.session->advance(3000);
    switch (view) {
    case View::HelpList: program.press({VK_DOWN, VK_DOWN, VK_RETURN}); break;
    case View::HelpSection: // the longest text
        program.press({VK_DOWN, VK_DOWN, VK_RETURN, VK_DOWN, VK_RETURN});
        break;
    case View::About: program.press({VK_DOWN, VK_DOWN, VK_RETURN, VK_UP, VK_RETURN}); break;
    case View::Message:
        switchScreen(SEND_FAILED_SCREEN);
        program.session->runUntilIdle();
        break;
    default: break;
    }
}

// One paint of the current screen into the window, as WM_PAINT gives it.
void paintScreen(benchmark::State& state, View view, int32_t displayWidth, int32_t displayHeight)
{
    Program program(displayWidth, displayHeight);
    bring(program, view);
    DeviceContextHandle windowDc = getDC(app.mainWindow);
    PaintStruct ps;
    ps.hdc = windowDc.get();
    Rect rc;
    getClientRect(app.mainWindow, rc);
    Screen* screen = currentScreenObject();
    for (auto _ : state) {
        screen->paint(ps, rc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * rc.width() * rc.height() * int64_t(sizeof(Pixel)));
}

// The bound: the client area's pixels copied once.
void copyFrame(benchmark::State& state, int32_t clientWidth, int32_t clientHeight)
{
    size_t bytes = size_t(clientWidth) * size_t(clientHeight) * sizeof(Pixel);
    std::vector<Pixel> from(bytes / sizeof(Pixel), 0x00FFFFFF);
    std::vector<Pixel> to(bytes / sizeof(Pixel));
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The help section's text drawn word-wrapped into its box, with the glyphs
// cached, or with a fresh face whose cache is empty (rasterising every glyph).
void drawSectionText(benchmark::State& state, bool cold)
{
    const LogFont description{.height = 16,
                              .weight = FW_NORMAL,
                              .charSet = DEFAULT_CHARSET,
                              .quality = CLEARTYPE_QUALITY,
                              .pitchAndFamily = VARIABLE_PITCH | FF_SWISS,
                              .faceName = {}};
    std::u16string text = loadString(&resources::embedded(), 4, 512);
    Bitmap canvas(220, 233, 0x00FFFFFF);
    DeviceContext dc;
    dc.selectBitmap(&canvas);
    FontHandle font = createFontIndirect(description);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            font.reset(); // the last holder of the face: its cache goes with it
            font = createFontIndirect(description);
            state.ResumeTiming();
        }
        dc.selectFont(font.get());
        Rect box{0, 0, 220, 233};
        dc.drawText(text, box, DT_WORDBREAK);
        benchmark::ClobberMemory();
    }
}

struct Display {
    int32_t width, height, clientWidth, clientHeight;
};

} // namespace

int main(int argc, char** argv)
{
    const Display displays[] = {{240, 320, 240, 294}, {480, 640, 480, 588}};
    const std::pair<View, const char*> views[] = {
        {View::Splash, "splash"},      {View::MainMenu, "main-menu"},
        {View::HelpList, "help-list"}, {View::HelpSection, "help-section"},
        {View::About, "help-about"},   {View::Message, "message"},
    };
    for (const Display& d : displays) {
        std::string size = std::to_string(d.clientWidth) + "x" + std::to_string(d.clientHeight);
        benchmark::RegisterBenchmark(("bound/memcpy-frame/" + size).c_str(), copyFrame, d.clientWidth, d.clientHeight);
        for (auto [view, name] : views)
            benchmark::RegisterBenchmark(("paint/" + std::string(name) + "/" + size).c_str(), paintScreen, view,
                                         d.width, d.height);
    }
    benchmark::RegisterBenchmark("help-section-text/cached-glyphs", drawSectionText, false);
    benchmark::RegisterBenchmark("help-section-text/cold-glyphs", drawSectionText, true)->Iterations(200);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
