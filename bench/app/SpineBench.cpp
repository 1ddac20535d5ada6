// The cost of a paint of a screen that shows the soft-key bar, beside a plain
// copy of the same frame, and the time from start to the first finished paint.
#include "app/Application.h"
#include "core/DataFolder.h"
#include "platform/backends/headless/HeadlessBackend.h"
#include "resources/EmbeddedResources.h"
#include "ui/App.h"
#include "ui/Drawing.h"
#include "ui/Screen.h"
#include "ui/SoftKeyBar.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace harklet;

// Paints as every screen does: white, the soft-key bar with both labels, then
// the back buffer to the window in one copy.
class BarScreen : public Screen {
public:
    using Screen::Screen;
    void paint(platform::PaintStruct& ps, const platform::Rect& rc) override
    {
        eraseRect(*app.backBufferDc, rc);
        app.softKeyBar->paint(*app.backBufferDc);
        copyBackBuffer(ps, rc);
    }
};

std::filesystem::path tempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "harklet-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

struct RunningApp {
    explicit RunningApp(int32_t width, int32_t height)
        : folder(tempFolder()), session(platform::DeviceOptions{width, height, folder / "data", folder / "none.reg",
                                                                std::u16string(harklet::DATA_FOLDER)})
    {
        startApplication(&resources::embedded(), platform::SW_SHOW);
        switchScreen(NO_SCREEN);
        app.screens[0] = std::make_unique<BarScreen>(app.instance, app.mainWindow);
        switchScreen(0);
        app.softKeyBar->setLeft(LABEL_BACK);
        app.softKeyBar->setRight(LABEL_SELECT);
        session.runUntilIdle();
    }
    ~RunningApp()
    {
        exitApplication();
        session.runUntilIdle();
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder;
    platform::HeadlessSession session;
};

void BM_SoftKeyScreenPaint(benchmark::State& state)
{
    RunningApp running(int32_t(state.range(0)), int32_t(state.range(1)));
    platform::Rect rc;
    platform::getClientRect(app.mainWindow, rc);
    for (auto _ : state) {
        platform::redrawWindow(app.mainWindow, nullptr, nullptr,
                               platform::RDW_INVALIDATE | platform::RDW_INTERNALPAINT | platform::RDW_UPDATENOW);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(rc.width()) + "x" + std::to_string(rc.height()) + " client");
    state.SetBytesProcessed(int64_t(state.iterations()) * rc.width() * rc.height() * 4);
}
BENCHMARK(BM_SoftKeyScreenPaint)->Args({240, 320})->Args({480, 640});

// The physical bound: one copy of the client area's pixels.
void BM_FrameMemcpy(benchmark::State& state)
{
    size_t width = size_t(state.range(0)), height = size_t(state.range(1)) - size_t(state.range(1)) * 26 / 320;
    std::vector<uint32_t> from(width * height, 0xFFFFFF), to(width * height);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size() * sizeof(uint32_t));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + " frame");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size() * sizeof(uint32_t)));
}
BENCHMARK(BM_FrameMemcpy)->Args({240, 320})->Args({480, 640});

// In one process: start-up up to the first finished paint of the splash.
void BM_StartToFirstPaintInProcess(benchmark::State& state)
{
    std::filesystem::path folder = tempFolder();
    for (auto _ : state) {
        platform::HeadlessSession session(platform::DeviceOptions{240, 320, folder / "data", folder / "none.reg",
                                                                  std::u16string(harklet::DATA_FOLDER)});
        startApplication(&resources::embedded(), platform::SW_SHOW); // ends with the first paint
        state.PauseTiming();
        exitApplication();
        session.runUntilIdle();
        state.ResumeTiming();
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_StartToFirstPaintInProcess)->Unit(benchmark::kMillisecond);

// A whole process: exec, start-up, the first paint, and the end of the run.
void BM_ProcessStartToFirstPaint(benchmark::State& state)
{
    std::filesystem::path folder = tempFolder();
    std::string data = (folder / "data").string(), settings = (folder / "none.reg").string();
    const char* argv[] = {HARKLET_BINARY, "--headless", "--run-for",      "0",    "--data-dir",
                          data.c_str(),   "--settings", settings.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, HARKLET_BINARY, &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("cannot start the program");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ProcessStartToFirstPaint)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
