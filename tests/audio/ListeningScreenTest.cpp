// The listening screen in a running program on the virtual clock: the
// countdown, the listening phase with its scrolling strip, the end of the
// recording, cancelling at each stage, and recordings that cannot start.
#include "screens/ListeningScreen.h"
#include "app/Application.h"
#include "audio/AudioRecorder.h"
#include "platform/messages/MessageLoop.h"
#include "platform/resources/Resources.h"
#include "platform/wavein/FileSource.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestCaptureSource.h"
#include "ui/App.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace platform;

namespace harklet::test {
namespace {

constexpr int32_t BANNER_HEIGHT = 40;
constexpr int32_t STRIP_WIDTH = 320;
constexpr int32_t STRIP_HEIGHT = 63;

const std::string CANCEL_LINE = "ListeningScreen::cancelRecording: cancelling recording\r\n";
const std::string MM_WIM_DATA_LINE = "Harklet: got MM_WIM_DATA message\r\n";

// The identification server's address is one that never resolves, so that
// the sending screen, once reached, stays current while it waits to connect.
TestAppOptions withUnreachableServer(TestAppOptions options)
{
    if (!options.settings)
        options.settings = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n"
                           "\"idServerUrl\"=\"http://harklet-test.invalid/servlet/TarvikId\"\n";
    return options;
}

// A started program whose microphone is the given source (none: no microphone).
struct Listening {
    TestApp t;

    explicit Listening(std::unique_ptr<CaptureSource> source, TestAppOptions options = {})
        : t(withUnreachableServer(options))
    {
        setCaptureSource(std::move(source));
        t.markLog();
    }
    ~Listening() { setCaptureSource(nullptr); }

    ListeningScreen* screen() const { return dynamic_cast<ListeningScreen*>(app.screens[LISTENING_SCREEN].get()); }
    AudioRecorder* recorder() const { return app.recorder.load(); }

    // What a screen does to begin an identification.
    void identifyFrom(ScreenId from)
    {
        switchScreen(from);
        switchScreen(LISTENING_SCREEN);
        pushHistory(from);
        t.runUntilIdle();
    }
    std::string newLog() { return t.newLog(); }
    // Waits, in real time, for the record thread to get as far as the condition.
    void waitFor(const std::function<bool()>& condition)
    {
        ASSERT_TRUE(t.session().runUntil(condition)) << "the record thread did not get there";
    }
    size_t soundsPlayed() { return t.backend().soundsPlayed().size(); }
};

std::unique_ptr<FileSource> fileOf(std::vector<int16_t> samples)
{
    return std::make_unique<FileSource>(std::move(samples), 8000);
}

std::vector<int16_t> tone(size_t n)
{
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = int16_t(i % 16 < 8 ? 9000 : -9000);
    return s;
}

// Whether the picture is shown unscaled with its top-left corner at (x, y)
// of the client area, as far as the client area reaches.
::testing::AssertionResult showsPicture(TestApp& t, int32_t id, int32_t x, int32_t y)
{
    BitmapHandle picture = loadImageResource(app.instance, id);
    if (!picture)
        return ::testing::AssertionFailure() << "no picture " << id;
    Rect client = t.clientRect();
    for (int32_t py = 0; py < picture->height(); ++py)
        for (int32_t px = 0; px < picture->width(); ++px) {
            int32_t cx = x + px;
            int32_t cy = y + py;
            if (cx < 0 || cy < 0 || cx >= client.right || cy >= client.bottom)
                continue;
            if (t.pixel(cx, cy) != picture->pixel(px, py))
                return ::testing::AssertionFailure() << "picture " << id << " differs at (" << cx << ", " << cy << ")";
        }
    return ::testing::AssertionSuccess();
}

// Every column of the client area shows the strip, scrolled by the offset.
::testing::AssertionResult stripAcrossTheWidth(TestApp& t, int32_t y, int32_t offset)
{
    BitmapHandle strip = loadImageResource(app.instance, 120);
    Rect client = t.clientRect();
    for (int32_t row = 0; row < strip->height(); ++row)
        for (int32_t x = 0; x < client.right; ++x)
            if (t.pixel(x, y + row) != strip->pixel((x + offset) % strip->width(), row))
                return ::testing::AssertionFailure() << "column " << x << " row " << row << " at offset " << offset;
    return ::testing::AssertionSuccess();
}

TEST(ListeningScreen, CountsDownListensElevenSecondsAndGoesOnToSending)
{
    std::vector<int16_t> file = tone(3 * 8000);
    auto owned = fileOf(file);
    FileSource* source = owned.get();
    Listening l(std::move(owned));
    l.identifyFrom(MAIN_MENU_SCREEN);
    ListeningScreen* screen = l.screen();
    ASSERT_NE(screen, nullptr);
    Window* w = app.mainWindow;

    // Countdown: banner and prompt picture, centred below the banner.
    EXPECT_EQ(screen->currentPhase(), ListeningScreen::PHASE_COUNTDOWN);
    EXPECT_TRUE(showsPicture(l.t, 113, 120 - 320, 0));
    EXPECT_TRUE(showsPicture(l.t, 118, 0, (294 - 40) / 2 + 40 - 150 / 2));
    l.t.advance(2999);
    EXPECT_EQ(screen->currentPhase(), ListeningScreen::PHASE_COUNTDOWN);
    EXPECT_EQ(l.soundsPlayed(), 0u);
    EXPECT_EQ(app.recorder.load(), nullptr);

    // Listening: the start sound and the recording begin together.
    l.t.advance(1);
    EXPECT_EQ(screen->currentPhase(), ListeningScreen::PHASE_LISTENING);
    EXPECT_FALSE(l.t.device().timerRunning(w, ListeningScreen::COUNTDOWN_TIMER));
    EXPECT_TRUE(l.t.device().timerRunning(w, ListeningScreen::ANIMATION_TIMER));
    EXPECT_EQ(l.t.backend().soundsPlayed(), std::vector<size_t>{findSound(app.instance, 159).size()});
    l.waitFor([&] { return source->running(); });
    EXPECT_EQ(l.newLog(), "AudioRecorder::recordAudio: opening device\r\n"
                          "AudioRecorder::recordAudio: setting up buffer\r\n"
                          "AudioRecorder::recordAudio: beginning recording\r\n");
    l.t.runUntilIdle();
    int32_t third = (294 - BANNER_HEIGHT) / 3;
    int32_t stripY = BANNER_HEIGHT + third + third / 2 - STRIP_HEIGHT / 2;
    EXPECT_TRUE(showsPicture(l.t, 176, 120 - 145 / 2, BANNER_HEIGHT + third / 2 - 38 / 2));
    EXPECT_TRUE(showsPicture(l.t, 175, 240 - 103, 294 - 23));
    EXPECT_TRUE(showsPicture(l.t, 177, 20, 294 - 23));
    EXPECT_TRUE(stripAcrossTheWidth(l.t, stripY, 0));

    // The strip moves 15 pixels a tick and starts over once past its width.
    for (int32_t tick = 1; tick <= 22; ++tick) {
        l.t.advance(100);
        int32_t expected = tick * 15 > STRIP_WIDTH ? 0 : tick * 15;
        ASSERT_EQ(screen->currentScrollOffset(), expected) << "tick " << tick;
        ASSERT_TRUE(stripAcrossTheWidth(l.t, stripY, expected)) << "tick " << tick;
    }

    // The recording ends 11 s after it began; then the sending screen.
    l.t.advance(11000 - 2200 - 1);
    EXPECT_EQ(app.currentScreen, LISTENING_SCREEN);
    l.newLog();
    l.t.advance(1);
    EXPECT_EQ(l.newLog(), MM_WIM_DATA_LINE + "AudioRecorder::reset: reseting state to RECORDING_IDLE\r\n");
    EXPECT_EQ(app.currentScreen, SENDING_SCREEN);
    EXPECT_EQ(screen->currentPhase(), ListeningScreen::PHASE_FINISHED);
    EXPECT_FALSE(l.t.device().timerRunning(w, ListeningScreen::ANIMATION_TIMER));
    const int16_t* recorded = reinterpret_cast<const int16_t*>(l.recorder()->wavImage() + WAV_HEADER_SIZE);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), recorded));
    EXPECT_EQ(recorded[file.size()], 0) << "the file is followed by silence";
}

TEST(ListeningScreen, StripCopiesCoverTheDisplayWhileScrolling)
{
    struct Case {
        int32_t displayWidth;
        int32_t stripWidth;
        int32_t copies;
    };
    for (const Case& c : {Case{240, 320, 2}, Case{320, 320, 2}, Case{321, 320, 3}, Case{480, 320, 3}, Case{640, 320, 4},
                          Case{1000, 320, 5}})
        EXPECT_EQ(ListeningScreen::stripCopies(c.displayWidth, c.stripWidth), c.copies) << c.displayWidth;

    // On the screen: at every offset the strip reaches the right edge.
    for (int32_t width : {240, 640}) {
        SCOPED_TRACE(::testing::Message() << "display " << width << " wide");
        auto owned = fileOf(tone(8000));
        FileSource* source = owned.get();
        Listening l(std::move(owned), TestAppOptions{.displayWidth = width, .displayHeight = 480});
        l.identifyFrom(MAIN_MENU_SCREEN);
        l.t.advance(3000);
        l.waitFor([&] { return source->running(); });
        Rect client = l.t.clientRect();
        int32_t third = (client.bottom - BANNER_HEIGHT) / 3;
        int32_t stripY = BANNER_HEIGHT + third + third / 2 - STRIP_HEIGHT / 2;
        for (int32_t tick = 1; tick <= 21; ++tick) {
            l.t.advance(100);
            ASSERT_TRUE(stripAcrossTheWidth(l.t, stripY, tick * 15));
        }
        l.t.pressKey(VK_ESCAPE);
    }
}

TEST(ListeningScreen, CancelDuringTheCountdownStartsNoRecording)
{
    auto owned = fileOf(tone(8000));
    FileSource* source = owned.get();
    Listening l(std::move(owned));
    const std::function<void()> cancels[] = {
        [&] { l.t.pressKey(VK_ESCAPE); }, [&] { l.t.pressKey(VK_F1); },
        [&] { l.t.tap(10, l.t.clientRect().bottom - 5); }, // the left soft key, under the cancel label
    };
    for (const auto& cancel : cancels) {
        l.identifyFrom(MAIN_MENU_SCREEN);
        l.t.advance(1500);
        l.newLog();
        cancel();
        EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
        EXPECT_EQ(l.newLog(), CANCEL_LINE);
        l.t.advance(20000);
        EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
        EXPECT_EQ(l.soundsPlayed(), 0u);
        EXPECT_EQ(l.recorder(), nullptr) << "no record thread ran";
        EXPECT_FALSE(source->running());
    }
    // The cancel leaves no mark on the next identification.
    l.identifyFrom(MAIN_MENU_SCREEN);
    l.t.advance(3000);
    l.waitFor([&] { return source->running(); });
    l.t.advance(11000);
    EXPECT_EQ(app.currentScreen, SENDING_SCREEN);
}

TEST(ListeningScreen, CancelWhileListeningReturnsToTheMenuThenToWhereItStarted)
{
    // Started from the main menu, the popped id is the menu itself; from the
    // result screen, the completion notice moves on there.
    for (ScreenId from : {MAIN_MENU_SCREEN, RESULT_SCREEN}) {
        SCOPED_TRACE(::testing::Message() << "started from " << from);
        auto owned = fileOf(tone(8000));
        FileSource* source = owned.get();
        Listening l(std::move(owned));
        l.identifyFrom(from);
        l.t.advance(3000);
        l.waitFor([&] { return source->running(); });
        // The record thread has finished starting: the cancel meets a recording in progress.
        l.screen()->waitForRecordThread();
        l.t.advance(2000);
        l.newLog();
        l.t.backend().inject(InputEvent{InputEvent::Kind::KEY_UP, VK_ESCAPE});
        // Until the notice arrives, the main menu is current.
        while (auto m = l.t.device().peekMessage()) {
            dispatchMessage(*m);
            if (m->message == WM_KEYUP) {
                EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
            }
        }
        EXPECT_EQ(l.newLog(), CANCEL_LINE +
                                  "AudioRecorder::cancelRecording: cancelling recording\r\n"
                                  "AudioRecorder::cancelRecording: stopping recording\r\n"
                                  "AudioRecorder::cancelRecording: resetting\r\n"
                                  "AudioRecorder::cancelRecording: closing\r\n"
                                  "AudioRecorder::cancelRecording: resetting state\r\n"
                                  "AudioRecorder::reset: reseting state to RECORDING_IDLE\r\n" +
                                  MM_WIM_DATA_LINE);
        EXPECT_EQ(app.currentScreen, from);
        EXPECT_FALSE(source->running());
        l.t.advance(20000);
        EXPECT_EQ(app.currentScreen, from);
    }
}

TEST(ListeningScreen, ARecordingThatCannotStartShowsTheMessageScreen)
{
    struct Case {
        const char* what;
        bool microphone;
        uint32_t openResult;
        uint32_t startResult;
        std::string lines;
    };
    const Case cases[] = {
        {"no microphone", false, 0, 0,
         "AudioRecorder::recordAudio: error opening audio device!\r\n"
         "AudioRecorder::handleRecordError: no device!\r\n"},
        {"no driver", true, 6, 0,
         "AudioRecorder::recordAudio: error opening audio device!\r\n"
         "AudioRecorder::handleRecordError: no driver!\r\n"},
        {"a device that does not start", true, 0, 42,
         "AudioRecorder::recordAudio: error starting recording!\r\n"
         "AudioRecorder::handleRecordError: unknown error!\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto owned = std::make_unique<TestCaptureSource>();
        TestCaptureSource* source = owned.get();
        owned->openResult = c.openResult;
        owned->startResult = c.startResult;
        Listening l(c.microphone ? std::unique_ptr<CaptureSource>(std::move(owned)) : nullptr);
        l.identifyFrom(MAIN_MENU_SCREEN);
        l.t.advance(3000);
        l.waitFor([] { return app.currentScreen == RECORD_FAILED_SCREEN; });
        EXPECT_NE(l.newLog().find(c.lines), std::string::npos);
        EXPECT_EQ(l.soundsPlayed(), 1u) << "the start sound was asked for all the same";
        if (!c.microphone)
            continue;
        // A new identification once the device works again records as usual.
        source->openResult = 0;
        source->startResult = 0;
        l.identifyFrom(MAIN_MENU_SCREEN);
        l.t.advance(3000);
        l.waitFor([&] { return source->running(); });
        EXPECT_EQ(l.recorder()->state(), RECORDING_IN_PROGRESS);
        source->hear(RECORDING_BYTES, 0x10);
        l.t.runUntilIdle();
        EXPECT_EQ(app.currentScreen, SENDING_SCREEN);
    }
}

TEST(ListeningScreen, OtherKeysChangeNothing)
{
    auto owned = fileOf(tone(8000));
    FileSource* source = owned.get();
    Listening l(std::move(owned));
    l.identifyFrom(MAIN_MENU_SCREEN);
    const uint32_t keys[] = {VK_F2, VK_RETURN, VK_UP, VK_DOWN, '5', VK_F3};
    for (uint32_t key : keys)
        l.t.pressKey(key);
    EXPECT_EQ(app.currentScreen, LISTENING_SCREEN);
    l.t.advance(3000);
    EXPECT_EQ(l.screen()->currentPhase(), ListeningScreen::PHASE_LISTENING) << "the countdown went on";
    l.waitFor([&] { return source->running(); });
    for (uint32_t key : keys)
        l.t.pressKey(key);
    l.t.tap(200, l.t.clientRect().bottom - 5); // the right soft key
    EXPECT_EQ(app.currentScreen, LISTENING_SCREEN);
    EXPECT_TRUE(source->running());
    l.t.advance(11000);
    EXPECT_EQ(app.currentScreen, SENDING_SCREEN);
}

// The back key right at the end of the countdown, while the record thread is
// still on its way: whenever the cancel falls, the run settles on the main
// menu with the device closed, and nothing races.
TEST(ListeningScreen, CancelRacingTheRecordThread)
{
    auto owned = std::make_unique<TestCaptureSource>(fileOf(tone(8000)));
    TestCaptureSource* source = owned.get();
    Listening l(std::move(owned));
    for (int round = 1; round <= 30; ++round) {
        l.identifyFrom(MAIN_MENU_SCREEN);
        l.t.advance(3000);
        l.t.pressKey(VK_ESCAPE);
        l.screen()->waitForRecordThread();
        // A recording that began after the cancel was stopped at once.
        ASSERT_FALSE(source->running()) << "round " << round;
        l.t.advance(11000);
        ASSERT_EQ(app.currentScreen, MAIN_MENU_SCREEN) << "round " << round;
        ASSERT_EQ(source->opens, source->closes) << "round " << round;
        l.newLog();
    }
}

// A microphone whose opening is held until the test lets it go.
struct HeldOpen {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> opening{0};

    explicit HeldOpen(TestCaptureSource& source)
    {
        source.whenOpening = [this] {
            opening += 1;
            released.wait();
        };
    }
};

// The user cancels while the microphone opens and starts a new identification
// at once; then the device finishes opening and the old record thread ends.
void cancelWhileOpeningAndStartAgain(Listening& l, HeldOpen& held)
{
    l.identifyFrom(MAIN_MENU_SCREEN);
    l.t.advance(3000);
    l.waitFor([&] { return held.opening == 1; });
    l.t.pressKey(VK_ESCAPE);
    l.identifyFrom(MAIN_MENU_SCREEN);
    held.release.set_value();
    l.screen()->waitForRecordThread();
    l.t.runUntilIdle();
}

// A cancel while the microphone is still opening: the recording is stopped as
// soon as it has started, and its completion goes where a cancel's does.
TEST(ListeningScreen, ACancelWhileTheMicrophoneOpensStopsTheRecordingOnceItStarts)
{
    for (ScreenId from : {MAIN_MENU_SCREEN, RESULT_SCREEN}) {
        SCOPED_TRACE(::testing::Message() << "started from " << from);
        auto owned = std::make_unique<TestCaptureSource>(fileOf(tone(8000)));
        TestCaptureSource* source = owned.get();
        HeldOpen held(*source);
        Listening l(std::move(owned));
        l.identifyFrom(from);
        l.t.advance(3000);
        l.waitFor([&] { return held.opening == 1; });
        l.t.pressKey(VK_ESCAPE);
        EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
        held.release.set_value();
        l.screen()->waitForRecordThread();
        EXPECT_EQ(source->starts, 1);
        EXPECT_FALSE(source->running());
        EXPECT_EQ(source->closes, 1);
        l.t.runUntilIdle();
        EXPECT_EQ(app.currentScreen, from);
        EXPECT_EQ(l.recorder()->state(), RECORDING_IDLE);
        l.t.advance(20000);
        EXPECT_EQ(app.currentScreen, from) << "nothing was sent";
    }
}

// The user cancels while the microphone opens and starts again at once: the
// old recording's end never reaches the new countdown, and the new recording
// is the one that goes on to be sent.
TEST(ListeningScreen, AnOldRecordingNeverReachesALaterShowing)
{
    std::vector<int16_t> file = tone(3 * 8000);
    auto owned = std::make_unique<TestCaptureSource>(fileOf(file));
    TestCaptureSource* source = owned.get();
    HeldOpen held(*source);
    Listening l(std::move(owned));
    cancelWhileOpeningAndStartAgain(l, held);
    EXPECT_EQ(source->closes, 1) << "the old recording was stopped";
    EXPECT_EQ(app.currentScreen, LISTENING_SCREEN);
    EXPECT_EQ(l.screen()->currentPhase(), ListeningScreen::PHASE_COUNTDOWN);

    l.t.advance(2999);
    EXPECT_EQ(app.currentScreen, LISTENING_SCREEN);
    l.t.advance(1);
    l.waitFor([&] { return source->running(); });
    EXPECT_EQ(source->opens, 2);
    l.t.advance(11000 - 1);
    EXPECT_EQ(app.currentScreen, LISTENING_SCREEN);
    l.t.advance(1);
    EXPECT_EQ(app.currentScreen, SENDING_SCREEN);
    // The new recording holds the file from its start.
    const int16_t* recorded = reinterpret_cast<const int16_t*>(l.recorder()->wavImage() + WAV_HEADER_SIZE);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), recorded));
}

// A start that fails after its showing was cancelled and a new one begun
// reports nothing to the new showing.
TEST(ListeningScreen, AnOldFailureNeverReachesALaterShowing)
{
    auto owned = std::make_unique<TestCaptureSource>(fileOf(tone(8000)));
    TestCaptureSource* source = owned.get();
    HeldOpen held(*source);
    source->openResult = MMSYSERR_NODRIVER;
    Listening l(std::move(owned));
    cancelWhileOpeningAndStartAgain(l, held);
    EXPECT_EQ(app.currentScreen, LISTENING_SCREEN);
    source->openResult = MMSYSERR_NOERROR;
    l.t.advance(3000);
    l.waitFor([&] { return source->running(); });
    l.t.advance(11000);
    EXPECT_EQ(app.currentScreen, SENDING_SCREEN);
}

// A microphone that takes its time to open, as a real one may.
class SlowSource : public CaptureSource {
public:
    std::promise<void> release;
    std::atomic<bool> opening{false};
    std::atomic<int> opens{0};
    std::atomic<int> starts{0};
    std::atomic<int> closes{0};
    uint32_t open(const WaveFormatEx&, CaptureSink&) override
    {
        opening = true;
        release.get_future().wait();
        opens += 1;
        return MMSYSERR_NOERROR;
    }
    uint32_t start() override
    {
        starts += 1;
        return MMSYSERR_NOERROR;
    }
    void stop() override {}
    void close() override { closes += 1; }
};

TEST(ListeningScreen, ExitWhileTheRecordThreadIsStillStartingWaitsForIt)
{
    auto owned = std::make_unique<SlowSource>();
    SlowSource* source = owned.get();
    Listening l(std::move(owned));
    l.identifyFrom(MAIN_MENU_SCREEN);
    l.t.advance(3000);
    l.waitFor([&] { return source->opening.load(); });
    // Opening the device is real work: the run's clock follows real time meanwhile.
    EXPECT_EQ(l.t.backend().realWorkInFlight(), 1);
    l.t.pressKey(VK_ESCAPE);
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        source->release.set_value();
    });
    exitApplication(); // must not free the recorder or the screen under the record thread
    int startsWhenTheRunEnded = source->starts;
    opener.join();
    for (int i = 0; i < 100 && source->starts == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(app.recorder.load(), nullptr);
    EXPECT_EQ(startsWhenTheRunEnded, 1) << "the end of the run waited for the record thread";
    EXPECT_EQ(source->closes.load(), 1) << "the recording that began meanwhile was closed with the recorder";
}

} // namespace
} // namespace harklet::test
