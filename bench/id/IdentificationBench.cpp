// The identification's own work on the client: parsing a reply of the largest
// size beside one memchr pass over the same bytes, and the way from the
// server's reply to the result screen painted (parse, album-art download from
// a loopback server, save, switch and paint).
#include "app/Application.h"
#include "audio/AudioRecorder.h"
#include "core/DataFolder.h"
#include "id/ReplyParser.h"
#include "platform/backends/headless/HeadlessBackend.h"
#include "resources/EmbeddedResources.h"
#include "ui/App.h"
#include "ui/Screen.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// 100000 bytes whose elements stand at the very end, so every search runs
// through the whole element text.
std::string largestReply()
{
    std::string tail = "<ALBUM>a</ALBUM><ARTIST>b</ARTIST><TRACK_TITLE>c</TRACK_TITLE><ALBUM_ART>d</ALBUM_ART>"
                       "<WALLPAPER>e</WALLPAPER><RINGER>f</RINGER><SMS_MESSAGE>g</SMS_MESSAGE>"
                       "<RECOMMEND>h</RECOMMEND><FULL_SONG>i</FULL_SONG>";
    std::string body = "\0\x01\x02\x03"s;
    body += std::string(100000 - body.size() - tail.size(), 'x');
    return body + tail;
}

void BM_ParseLargestReply(benchmark::State& state)
{
    const std::string body = largestReply();
    for (auto _ : state) {
        harklet::TagPointer tag = harklet::parseReplyText(body, 0);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ParseLargestReply)->Unit(benchmark::kMicrosecond);

void BM_MemchrOverTheSameBytes(benchmark::State& state)
{
    const std::string body = largestReply();
    for (auto _ : state) {
        const void* found = std::memchr(body.data() + 4, 0, body.size() - 4);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_MemchrOverTheSameBytes)->Unit(benchmark::kMicrosecond);

// A started program whose identification server is a loopback server that
// notes when each reply left it.
struct Program {
    Program() : folder(std::filesystem::temp_directory_path() / ("harklet-bench-id-" + std::to_string(::getpid())))
    {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        std::filesystem::create_directories(folder / "data");
        std::ifstream in(HARKLET_ALBUM_ART, std::ios::binary);
        art.assign(std::istreambuf_iterator<char>(in), {});

        server.set_tcp_nodelay(true);
        server.Post("/servlet/TarvikId", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(reply, "text/plain");
            replied.store(Clock::now().time_since_epoch().count());
        });
        server.Get("/art.jpg", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(art, "image/jpeg");
        });
        int port = server.bind_to_any_port("127.0.0.1");
        serving = std::thread([this] { server.listen_after_bind(); });
        std::string base = "http://127.0.0.1:" + std::to_string(port);
        reply = "\0\0\0\0"s +
                "<ALBUM>Blue Album</ALBUM><ARTIST>Some Band</ARTIST><TRACK_TITLE>First Song</TRACK_TITLE>" +
                "<ALBUM_ART>" + base + "/art.jpg</ALBUM_ART><RINGER>http://r</RINGER><FULL_SONG>http://f</FULL_SONG>";
        std::ofstream(folder / "harklet.reg")
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n\"idServerUrl\"=\"" << base << "/servlet/TarvikId\"\n";
        session = std::make_unique<platform::HeadlessSession>(platform::DeviceOptions{
            240, 320, folder / "data", folder / "harklet.reg", std::u16string(harklet::DATA_FOLDER)});
        harklet::startApplication(&resources::embedded(), platform::SW_SHOW);
        session->advance(3000);
        // A recorder with its image, as the listening screen leaves it.
        harklet::app.recorder.store(new harklet::AudioRecorder(harklet::app.mainWindow));
    }
    ~Program()
    {
        harklet::exitApplication();
        session->runUntilIdle();
        session.reset();
        server.stop();
        serving.join();
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    std::string art;
    std::string reply;
    httplib::Server server;
    std::thread serving;
    std::atomic<Clock::rep> replied{0};
    std::unique_ptr<platform::HeadlessSession> session;
};

// Timed from the moment the server handed its reply over to the moment the
// result screen has been painted; the upload before it is not counted.
void BM_ReplyToResultScreen(benchmark::State& state)
{
    Program program;
    for (auto _ : state) {
        harklet::switchScreen(harklet::MAIN_MENU_SCREEN);
        program.session->runUntilIdle();
        program.replied.store(0);
        harklet::switchScreen(harklet::SENDING_SCREEN);
        bool shown = program.session->runUntil([] { return harklet::app.currentScreen == harklet::RESULT_SCREEN; });
        program.session->runUntilIdle();
        Clock::time_point painted = Clock::now();
        if (!shown || program.replied.load() == 0) {
            state.SkipWithError("no result screen");
            break;
        }
        auto from = Clock::time_point(Clock::duration(program.replied.load()));
        state.SetIterationTime(std::chrono::duration<double>(painted - from).count());
    }
}
BENCHMARK(BM_ReplyToResultScreen)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same from the sending screen's start: the upload of 180096 bytes included.
void BM_SendingToResultScreen(benchmark::State& state)
{
    Program program;
    for (auto _ : state) {
        state.PauseTiming();
        harklet::switchScreen(harklet::MAIN_MENU_SCREEN);
        program.session->runUntilIdle();
        state.ResumeTiming();
        harklet::switchScreen(harklet::SENDING_SCREEN);
        if (!program.session->runUntil([] { return harklet::app.currentScreen == harklet::RESULT_SCREEN; })) {
            state.SkipWithError("no result screen");
            break;
        }
        program.session->runUntilIdle();
    }
}
BENCHMARK(BM_SendingToResultScreen)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
