// The wave-input service on its own: its result codes, and how it fills the
// queued buffers in order and reports each one once.
#include "platform/wavein/WaveIn.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestCaptureSource.h"

#include <gtest/gtest.h>

using namespace platform;

namespace harklet::test {
namespace {

// A test capture source takes the microphone's place, so a test decides which bytes arrive and
// what code an open gives back. One test runs a table of opens; the other takes a single device
// from prepared headers through start, stop and reset to close, reading the header flags and the
// posted messages on the way. The order of calls matters: a header is prepared before it is
// queued, and one device is closed before the next opens.
constexpr WaveFormatEx CAPTURE{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
constexpr uint32_t HDR = sizeof(WaveHdr);

// The app is a member, so it exists before the constructor body installs the source and is still
// there when the destructor body removes it.
struct WaveInTest : ::testing::Test {
    TestApp t;
    // Borrowed: setCaptureSource takes the ownership, so this must not be used once the source has
    // been removed.
    TestCaptureSource* source = nullptr;

    WaveInTest()
    {
        auto owned = std::make_unique<TestCaptureSource>();
        source = owned.get();
        setCaptureSource(std::move(owned));
    }
    ~WaveInTest() override { setCaptureSource(nullptr); }

    // Lets pending messages run first, then counts over the whole log, so the result is a running
    // total and not the number since the last call.
    size_t notices()
    {
        t.runUntilIdle();
        std::string log = t.log();
        size_t n = 0;
        for (size_t at = log.find("MM_WIM_DATA"); at != std::string::npos; at = log.find("MM_WIM_DATA", at + 1))
            ++n;
        return n;
    }
};

TEST_F(WaveInTest, OpenResultCodes)
{
    struct Case {
        const char* what;
        WaveFormatEx format;
        uint32_t deviceId;
        uint32_t sourceResult;
        uint32_t expected;
    };
    // The stereo row fails on its block size alone: two channels of 16 bits need 4 bytes, and it
    // says 2.
    const Case cases[] = {
        {"the capture format", CAPTURE, WAVE_MAPPER, 0, MMSYSERR_NOERROR},
        {"device 0", CAPTURE, 0, 0, MMSYSERR_NOERROR},
        {"a device that does not exist", CAPTURE, 3, 0, MMSYSERR_NODEVICE},
        {"12-bit samples", {WAVE_FORMAT_PCM, 1, 8000, 12000, 2, 12, 0}, WAVE_MAPPER, 0, WAVERR_BADFORMAT},
        {"a wrong block alignment", {WAVE_FORMAT_PCM, 2, 8000, 32000, 2, 16, 0}, WAVE_MAPPER, 0, WAVERR_BADFORMAT},
        {"not PCM", {3, 1, 8000, 32000, 4, 32, 0}, WAVE_MAPPER, 0, WAVERR_BADFORMAT},
        {"the source's own code", CAPTURE, WAVE_MAPPER, MMSYSERR_NOMEM, MMSYSERR_NOMEM},
    };
    for (const Case& c : cases) {
        // One source serves all rows, so its result is set anew on each pass.
        source->openResult = c.sourceResult;
        WaveIn device = nullptr;
        EXPECT_EQ(waveInOpen(&device, c.deviceId, &c.format, app.mainWindow, 0, CALLBACK_WINDOW), c.expected) << c.what;
        if (c.expected == MMSYSERR_NOERROR) {
            WaveIn second = nullptr;
            EXPECT_NE(waveInOpen(&second, WAVE_MAPPER, &CAPTURE, app.mainWindow, 0, CALLBACK_WINDOW), 0u)
                << "the one device is in use";
            EXPECT_EQ(waveInClose(device), 0u);
            EXPECT_NE(waveInClose(device), 0u) << "closed already";
        }
    }
    setCaptureSource(nullptr);
    WaveIn device = nullptr;
    EXPECT_EQ(waveInOpen(&device, WAVE_MAPPER, &CAPTURE, app.mainWindow, 0, CALLBACK_WINDOW), MMSYSERR_NODEVICE)
        << "no source: the machine has no microphone";
}

TEST_F(WaveInTest, FillsQueuedBuffersInOrderAndReportsEachOnce)
{
    WaveIn device = nullptr;
    ASSERT_EQ(waveInOpen(&device, WAVE_MAPPER, &CAPTURE, app.mainWindow, 0, CALLBACK_WINDOW), 0u);
    // A sample frame is 2 bytes here, so 5 bytes hold two and a half.
    uint8_t odd[5] = {};
    WaveHdr misaligned{.data = odd, .bufferLength = 5};
    EXPECT_EQ(waveInPrepareHeader(device, &misaligned, HDR), MMSYSERR_INVALPARAM) << "half a sample frame";

    uint8_t first[4] = {};
    uint8_t second[4] = {};
    WaveHdr a{.data = first, .bufferLength = 4};
    WaveHdr b{.data = second, .bufferLength = 4};
    EXPECT_EQ(waveInAddBuffer(device, &a, HDR), WAVERR_UNPREPARED);
    ASSERT_EQ(waveInPrepareHeader(device, &a, HDR), 0u);
    ASSERT_EQ(waveInPrepareHeader(device, &b, HDR), 0u);
    ASSERT_EQ(waveInAddBuffer(device, &a, HDR), 0u);
    EXPECT_NE(waveInAddBuffer(device, &a, HDR), 0u) << "queued already";
    ASSERT_EQ(waveInAddBuffer(device, &b, HDR), 0u);

    ASSERT_EQ(waveInStart(device), 0u);
    // Six bytes meet two buffers of four: the first fills and is reported, the second keeps 5 and
    // 6 and stays queued, so there is one notice so far.
    source->hear({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(std::vector<uint8_t>(first, first + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(a.flags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    EXPECT_EQ(b.bytesRecorded, 2u);
    EXPECT_EQ(b.flags & (WHDR_DONE | WHDR_INQUEUE), WHDR_INQUEUE);
    EXPECT_EQ(notices(), 1u);
    EXPECT_EQ(waveInUnprepareHeader(device, &b, HDR), MMSYSERR_ERROR) << "still queued";

    // The reset hands the second buffer back with what it holds.
    EXPECT_EQ(waveInStop(device), 0u);
    EXPECT_FALSE(source->running());
    EXPECT_EQ(waveInReset(device), 0u);
    EXPECT_EQ(b.flags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    EXPECT_EQ(std::vector<uint8_t>(second, second + 2), (std::vector<uint8_t>{5, 6}));
    EXPECT_EQ(notices(), 2u);
    EXPECT_EQ(waveInUnprepareHeader(device, &b, HDR), 0u);
    EXPECT_EQ(waveInClose(device), 0u);

    // A handle once closed reaches nothing, not even a device opened after it.
    WaveIn next = nullptr;
    ASSERT_EQ(waveInOpen(&next, WAVE_MAPPER, &CAPTURE, app.mainWindow, 0, CALLBACK_WINDOW), 0u);
    EXPECT_NE(next, device);
    EXPECT_NE(waveInStart(device), 0u);
    EXPECT_NE(waveInAddBuffer(device, &a, HDR), 0u);
    EXPECT_NE(waveInReset(device), 0u);
    EXPECT_EQ(waveInClose(next), 0u);
    // The total is unchanged: neither the refused calls nor the second device's open and close
    // reported a buffer.
    EXPECT_EQ(notices(), 2u);
}

} // namespace
} // namespace harklet::test
