// The microphone path through SDL, on SDL's file-backed audio driver: the
// capture device is found by name and delivers what the driver reads, in the
// capture format, until it is stopped.
#include "platform/backends/sdl/SdlCapture.h"
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace platform;

namespace harklet::test {
namespace {

// Feeds a known ramp of samples through SDL's disk driver, which reads a file in place of a
// microphone, and compares what reaches the sink byte for byte. The fixture writes the file and
// sets the environment before a test creates its capture, because SDL reads the driver's name when
// its audio starts. The sink locks its buffer, so the test can poll the size while samples are
// still being delivered.
constexpr WaveFormatEx CAPTURE{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};

struct CollectingSink : CaptureSink {
    std::mutex lock;
    std::vector<uint8_t> bytes;
    void deliver(const uint8_t* data, size_t count) override
    {
        std::lock_guard guard(lock);
        bytes.insert(bytes.end(), data, data + count);
    }
    size_t size()
    {
        std::lock_guard guard(lock);
        return bytes.size();
    }
};

struct SdlCaptureTest : ::testing::Test {
    TempFolder folder;
    std::vector<uint8_t> heard;

    SdlCaptureTest()
    {
        // Two seconds of a ramp, as raw samples in the capture format.
        for (int i = 0; i < 16000; ++i) {
            // Runs from -32000 to 31996, within 16 bits. The low byte goes first, as in
            // little-endian PCM: -32000 is 0x8300 and is stored as 00, 83.
            auto s = uint16_t(int16_t(i * 4 - 32000));
            heard.push_back(uint8_t(s & 0xFF));
            heard.push_back(uint8_t(s >> 8));
        }
        std::ofstream(folder.path() / "in.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(heard.data()), std::streamsize(heard.size()));
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILEIN", (folder.path() / "in.raw").c_str(), 1);
        // Milliseconds the disk driver waits between buffers, in place of the pace of real sound.
        setenv("SDL_DISKAUDIODELAY", "1", 1);
    }
    ~SdlCaptureTest() override { unsetenv("SDL_AUDIODRIVER"); }
};

TEST_F(SdlCaptureTest, DeliversTheDevicesSamplesUntilStopped)
{
    std::string error;
    auto capture = SdlCapture::create("", error);
    ASSERT_TRUE(capture) << error;
    CollectingSink sink;
    ASSERT_EQ(capture->open(CAPTURE, sink), MMSYSERR_NOERROR);
    EXPECT_EQ(sink.size(), 0u) << "nothing before the start";
    ASSERT_EQ(capture->start(), MMSYSERR_NOERROR);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sink.size() < heard.size() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    capture->stop();
    // Taken only after stop() returns, by when delivery must have ended; the unlocked reads of
    // sink.bytes below depend on that too. The count may exceed the file's 32000 bytes, so only
    // that many are compared.
    size_t atStop = sink.size();
    ASSERT_GE(atStop, heard.size());
    EXPECT_EQ(std::vector<uint8_t>(sink.bytes.begin(), sink.bytes.begin() + std::ptrdiff_t(heard.size())), heard);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.size(), atStop) << "nothing after the stop";
    capture->close();

    // The device opens again for the next recording.
    CollectingSink next;
    EXPECT_EQ(capture->open(CAPTURE, next), MMSYSERR_NOERROR);
    capture->close();
}

TEST_F(SdlCaptureTest, NamedDevicesAreFoundByPartOfTheirName)
{
    std::string error;
    auto any = SdlCapture::create("", error);
    std::vector<std::string> names = SdlCapture::deviceNames();
    ASSERT_FALSE(names.empty());
    // The second half of the name, so that a match on the beginning alone would not pass: of ten
    // characters, the last five.
    std::string part = names.front().substr(names.front().size() / 2);
    EXPECT_TRUE(SdlCapture::create(names.front(), error)) << error;
    EXPECT_TRUE(SdlCapture::create(part, error)) << error;
    EXPECT_FALSE(SdlCapture::create("no such microphone", error));
    // The error must repeat the name asked for, so the user can see which one was not found.
    EXPECT_NE(error.find("no such microphone"), std::string::npos);
}

} // namespace
} // namespace harklet::test
