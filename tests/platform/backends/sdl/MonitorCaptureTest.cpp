// Recording what the desktop plays: a sound server of the test's own (with
// one null output) plays a generated tune, and the capture of its output's
// monitor must hear that tune, found by correlation at some delay. The
// executable's device list names the monitor too.
#include "platform/backends/sdl/SdlCapture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>

using namespace platform;

namespace harklet::test {
namespace {

constexpr int RATE = 8000;
constexpr WaveFormatEx CAPTURE{WAVE_FORMAT_PCM, 1, RATE, RATE * 2, 2, 16, 0};
constexpr const char* SOUND_SERVER = "/usr/bin/pulseaudio";
constexpr auto HANG_GUARD = std::chrono::seconds(60);

struct CollectingSink : CaptureSink {
    std::mutex lock;
    std::vector<int16_t> samples;
    void deliver(const uint8_t* data, size_t count) override
    {
        std::lock_guard guard(lock);
        for (size_t i = 0; i + 1 < count; i += 2)
            samples.push_back(int16_t(data[i] | data[i + 1] << 8));
    }
    size_t size()
    {
        std::lock_guard guard(lock);
        return samples.size();
    }
};

// Two seconds of eight notes, a quarter second each.
std::vector<int16_t> tune()
{
    const double notes[] = {440, 660, 550, 880, 330, 990, 495, 770};
    std::vector<int16_t> samples;
    for (double frequency : notes)
        for (int i = 0; i < RATE / 4; ++i)
            samples.push_back(int16_t(8000 * std::sin(2 * M_PI * frequency * i / RATE)));
    return samples;
}

// The highest normalised correlation of the tune with the heard samples, over every delay.
double bestCorrelation(const std::vector<int16_t>& tune, const std::vector<int16_t>& heard)
{
    double tuneEnergy = 0;
    for (int16_t s : tune)
        tuneEnergy += double(s) * s;
    double best = 0;
    for (size_t lag = 0; lag + tune.size() <= heard.size(); ++lag) {
        double product = 0, energy = 0;
        for (size_t i = 0; i < tune.size(); ++i) {
            product += double(tune[i]) * heard[lag + i];
            energy += double(heard[lag + i]) * heard[lag + i];
        }
        if (energy > 0)
            best = std::max(best, product / std::sqrt(tuneEnergy * energy));
    }
    return best;
}

// A sound server in a runtime folder of its own, reached only by this process
// and its children through the environment; stopped by its process id.
struct SoundServer : ::testing::Test {
    TempFolder folder;
    pid_t server = -1;

    void SetUp() override
    {
        if (access(SOUND_SERVER, X_OK) != 0)
            GTEST_SKIP() << SOUND_SERVER << " is not installed (scripts/install-deps.sh installs it)";
        std::filesystem::path runtime = folder.path() / "pulse";
        setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
        setenv("HOME", folder.path().c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + (runtime / "native").string()).c_str(), 1);
        setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
        server =
            startChild({SOUND_SERVER, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                        "--log-target=stderr", "--log-level=error", "-L", "module-null-sink sink_name=harklet_test",
                        "-L", "module-native-protocol-unix auth-anonymous=1"});
        ASSERT_GT(server, 0);
        auto end = std::chrono::steady_clock::now() + HANG_GUARD;
        while (!std::filesystem::exists(runtime / "native") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(std::filesystem::exists(runtime / "native")) << "the sound server did not start";
    }
    void TearDown() override
    {
        if (server > 0)
            stopChild(server);
    }
};

TEST_F(SoundServer, MonitorHearsTheTuneTheDesktopPlays)
{
    std::vector<int16_t> played = tune();
    std::filesystem::path wav = folder.path() / "tune.wav";
    SF_INFO info{.frames = 0, .samplerate = RATE, .channels = 1, .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16};
    SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(file);
    sf_write_short(file, played.data(), sf_count_t(played.size()));
    sf_close(file);

    std::string error;
    auto capture = SdlCapture::createMonitor("", error);
    ASSERT_TRUE(capture) << error;
    CollectingSink sink;
    ASSERT_EQ(capture->open(CAPTURE, sink), MMSYSERR_NOERROR);
    ASSERT_EQ(capture->start(), MMSYSERR_NOERROR);
    // The tune starts once the monitor delivers (silence), so that none of it
    // falls before the recording's start.
    auto end = std::chrono::steady_clock::now() + HANG_GUARD;
    while (sink.size() < RATE / 4 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t player = startChild({"/usr/bin/paplay", wav.string()});
    ASSERT_GT(player, 0);
    EXPECT_EQ(waitForChild(player), 0);
    // What was played after the player ended is still on its way through the server.
    size_t enough = sink.size() + RATE;
    end = std::chrono::steady_clock::now() + HANG_GUARD;
    while (sink.size() < enough && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    capture->stop();
    capture->close();

    std::lock_guard guard(sink.lock);
    ASSERT_GE(sink.samples.size(), played.size());
    EXPECT_GT(bestCorrelation(played, sink.samples), 0.9);
}

TEST_F(SoundServer, ListNamesTheMonitorAndAMonitorOfNoOutputIsRefused)
{
    std::string error;
    EXPECT_FALSE(SdlCapture::createMonitor("no such output", error));
    EXPECT_NE(error.find("no such output"), std::string::npos) << error;

    std::FILE* list = popen(HARKLET_BINARY " --audio-input list", "r");
    ASSERT_TRUE(list);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, list))
        text += buffer;
    EXPECT_EQ(pclose(list), 0);
    EXPECT_NE(text.find("Monitor of Null Output\n"), std::string::npos) << text;
}

} // namespace
} // namespace harklet::test
