// The sound file's conversion to the capture format beside the reading of the
// same file, its bound; and the allocations of a recording once the first one
// has set everything up (the recorder alone, and a whole listening screen).
#include "app/Application.h"
#include "audio/AudioRecorder.h"
#include "core/DataFolder.h"
#include "core/Log.h"
#include "platform/backends/headless/HeadlessBackend.h"
#include "platform/wavein/FileSource.h"
#include "resources/EmbeddedResources.h"
#include "screens/ListeningScreen.h"
#include "ui/App.h"
#include "ui/Screen.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> allocations{0};
std::atomic<int64_t> allocatedBytes{0};

} // namespace

// Every allocation of the process is counted; the benchmarks read the counts
// around the part they measure.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(int64_t(size), std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(int64_t(size), std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace harklet;

constexpr int RATE = 44100;
constexpr int SECONDS = 11;
constexpr sf_count_t BLOCK = 16384;

std::filesystem::path tempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "harklet-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

// 11 s of 44.1 kHz stereo 16-bit: two tones a fifth apart.
struct SongFile {
    std::filesystem::path folder = tempFolder();
    std::filesystem::path path = folder / "song.wav";
    SongFile()
    {
        SF_INFO info{.frames = 0, .samplerate = RATE, .channels = 2, .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16};
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        std::vector<float> frames(2 * size_t(RATE) * SECONDS);
        for (size_t i = 0; i < frames.size() / 2; ++i) {
            frames[2 * i] = float(0.4 * std::sin(2 * M_PI * 440.0 * double(i) / RATE));
            frames[2 * i + 1] = float(0.4 * std::sin(2 * M_PI * 660.0 * double(i) / RATE));
        }
        sf_writef_float(file, frames.data(), sf_count_t(frames.size() / 2));
        sf_close(file);
    }
    ~SongFile() { std::filesystem::remove_all(folder); }
};

const SongFile& song()
{
    static SongFile file;
    return file;
}

std::vector<float> readWhole(const std::filesystem::path& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    sf_count_t at = 0;
    while (at < info.frames) {
        sf_count_t n = sf_readf_float(file, frames.data() + at * info.channels, std::min(BLOCK, info.frames - at));
        if (n <= 0)
            break;
        at += n;
    }
    sf_close(file);
    return frames;
}

// The bound: decoding the file's 11 s into float frames, in the blocks the source reads.
void BM_ReadFile(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(readWhole(song().path).data());
    state.SetBytesProcessed(state.iterations() * int64_t(RATE) * SECONDS * 4);
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

// Averaging the channels, converting 44100 Hz to 8000 Hz and rounding to 16 bits.
void BM_ConvertToCaptureFormat(benchmark::State& state)
{
    std::vector<float> frames = readWhole(song().path);
    std::vector<int16_t> out;
    out.reserve(size_t(8000) * SECONDS + 1024);
    for (auto _ : state) {
        out.clear();
        platform::SampleConverter converter(2, RATE, 8000);
        for (size_t at = 0; at < frames.size(); at += size_t(BLOCK) * 2) {
            size_t n = std::min(frames.size() - at, size_t(BLOCK) * 2);
            converter.push(std::span(frames.data() + at, n), out);
        }
        converter.finish(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["samples"] = double(out.size());
    state.SetBytesProcessed(state.iterations() * int64_t(RATE) * SECONDS * 4);
}
BENCHMARK(BM_ConvertToCaptureFormat)->Unit(benchmark::kMillisecond);

// What the program does at start with --audio-input file:PATH: both together.
void BM_LoadFileSource(benchmark::State& state)
{
    std::string error;
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::FileSource::load(song().path, 8000, error));
}
BENCHMARK(BM_LoadFileSource)->Unit(benchmark::kMillisecond);

// A started program on the virtual clock whose microphone hears the file.
struct RunningApp {
    std::filesystem::path folder = tempFolder();
    platform::HeadlessSession session{
        platform::DeviceOptions{240, 320, folder / "data", folder / "none.reg", std::u16string(harklet::DATA_FOLDER)}};
    platform::FileSource* source = nullptr;
    RunningApp()
    {
        std::string error;
        auto owned = platform::FileSource::load(song().path, 8000, error);
        source = owned.get();
        platform::setCaptureSource(std::move(owned));
        startApplication(&resources::embedded(), platform::SW_SHOW);
        session.runUntilIdle();
    }
    ~RunningApp()
    {
        exitApplication();
        session.runUntilIdle();
        platform::setCaptureSource(nullptr);
        std::filesystem::remove_all(folder);
    }
};

void report(benchmark::State& state, int64_t count, int64_t bytes, int64_t recordings)
{
    state.counters["allocations per recording"] = double(count) / double(recordings);
    state.counters["bytes allocated per recording"] = double(bytes) / double(recordings);
}

// The recorder, the wave-input device and the file source for 11 s of
// platform time: record, let the device fill the buffer, take the completion.
// The log is closed here, as its echo builds a string per line; what is left
// beside the recording is the status bar's clock, redrawn once a minute.
void BM_RecordingAfterTheFirst(benchmark::State& state)
{
    RunningApp running;
    closeLog();
    app.recorder = new AudioRecorder(app.mainWindow);
    auto record = [&] {
        app.recorder.load()->recordAudio();
        running.session.advance(11000);
    };
    record(); // the first one sets up what every later one reuses
    int64_t count = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        int64_t a = allocations;
        int64_t b = allocatedBytes;
        record();
        count += allocations - a;
        bytes += allocatedBytes - b;
    }
    if (app.recorder.load()->state() != RECORDING_IDLE)
        state.SkipWithError("the recording did not finish");
    report(state, count, bytes, state.iterations());
}
BENCHMARK(BM_RecordingAfterTheFirst)->Unit(benchmark::kMicrosecond);

// A whole identification's listening step: countdown, start sound, record
// thread, 11 s of listening with its animation and paints, then back to the menu.
void BM_ListeningScreenAfterTheFirst(benchmark::State& state)
{
    RunningApp running;
    auto listen = [&] {
        switchScreen(MAIN_MENU_SCREEN);
        switchScreen(LISTENING_SCREEN);
        pushHistory(MAIN_MENU_SCREEN);
        running.session.advance(3000);
        running.session.runUntil([&] { return running.source->running(); });
        running.session.advance(11000);
    };
    listen();
    int64_t count = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        int64_t a = allocations;
        int64_t b = allocatedBytes;
        listen();
        count += allocations - a;
        bytes += allocatedBytes - b;
    }
    if (app.currentScreen != SENDING_SCREEN)
        state.SkipWithError("the listening did not end on the sending screen");
    report(state, count, bytes, state.iterations());
}
BENCHMARK(BM_ListeningScreenAfterTheFirst)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
