// The recorder against the wave-input service, with a capture source whose
// result codes and samples the test chooses: the WAV header, the result codes
// and their log lines, the states, cancelling, and the reuse of the image.
#include "audio/AudioRecorder.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestCaptureSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

using namespace platform;

// The recorder allocates its image with a non-throwing new; this lets a test
// make exactly that allocation fail. The whole array family is replaced, so
// that every new[] and delete[] in the program pair up on malloc and free.
namespace {
// Drives AudioRecorder through a capture source that the test scripts. recordAudio opens the
// device, sets up the buffer and starts it; hear() then supplies bytes, and a full buffer is
// reported by a message that is handled only when runUntilIdle dispatches it. Most tests therefore
// follow the same order: record, hear, drain, then check state, samples and the log text added
// since the last look. This flag is shared with the replaced operator new[] below and makes the
// image allocation fail.
std::atomic<bool> failImageAllocation{false};
}

// Fails only for a request of exactly WAV_IMAGE_SIZE bytes while the flag is set, so other
// non-throwing array allocations go on working. A zero size becomes 1 because malloc(0) may return
// null, which a caller would take for a failure.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (failImageAllocation && size == harklet::WAV_IMAGE_SIZE)
        return nullptr;
    return std::malloc(size ? size : 1);
}

// Ignores the flag and throws when malloc fails, since callers of the plain form do not test for
// null.
void* operator new[](std::size_t size)
{
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Each form must end in free, because both forms of new[] above take their memory from malloc.
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace harklet::test {
namespace {

// A start logs these three lines in this order, and a failure cuts the sequence short: a failed
// open leaves only the first, followed by its error lines.
const std::string OPENING = "AudioRecorder::recordAudio: opening device\r\n";
const std::string SETTING_UP = "AudioRecorder::recordAudio: setting up buffer\r\n";
const std::string BEGINNING = "AudioRecorder::recordAudio: beginning recording\r\n";
const std::string MM_WIM_DATA_LINE = "Harklet: got MM_WIM_DATA message\r\n";

// Counts matches that do not overlap. The part must not be empty, since the search moves on by its
// length.
size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// A started program whose recorder is created here, on the window thread, and
// whose capture device hears what the test gives its source.
struct RecorderTest : ::testing::Test {
    // Declared first, so the program is running before the constructor body installs the source,
    // and is destroyed last. The two pointers below own nothing: the source is handed to
    // setCaptureSource and the recorder is held in app.recorder.
    TestApp t;
    TestCaptureSource* source = nullptr;
    AudioRecorder* recorder = nullptr;

    RecorderTest()
    {
        auto owned = std::make_unique<TestCaptureSource>();
        // Taken before the move, which leaves owned null.
        source = owned.get();
        setCaptureSource(std::move(owned));
        recorder = new AudioRecorder(app.mainWindow);
        app.recorder = recorder;
        // Marked last, so that newLog() begins after the set-up.
        t.markLog();
    }
    ~RecorderTest() override
    {
        failImageAllocation = false;
        t.runUntilIdle();
    }
    std::string newLog() { return t.newLog(); }
    // Copies the part of the image after the header, so a result stays unchanged when a later
    // recording overwrites the image. The recorder must have an image.
    std::vector<uint8_t> samples() const
    {
        const uint8_t* image = recorder->wavImage();
        return {image + WAV_HEADER_SIZE, image + WAV_IMAGE_SIZE};
    }
};

// The 4096 header bytes the identification server expects, written out one by one.
std::vector<uint8_t> serverHeader()
{
    std::vector<uint8_t> h = {
        0x52, 0x49, 0x46, 0x46, 0x00, 0x02, 0xBF, 0x78, 0x57, 0x41, 0x56, 0x45, // RIFF, size MSB first, WAVE
        0x66, 0x6D, 0x74, 0x20, 0x10, 0x00, 0x00, 0x00,                         // "fmt ", 16
        0x01, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, // PCM, 1 channel, 8000, 16000
        0x02, 0x00, 0x01, 0x00,                                                 // align 2, bits field 1
        0x50, 0x41, 0x44, 0x20, 0xCC, 0x0F, 0x00, 0x00,                         // "PAD ", 4044
    };
    // The bytes above number 44, and the 4044 zeros of the "PAD " chunk bring them to 4088. The 8
    // bytes of the "data" chunk header then complete the 4096.
    h.resize(4088, 0x00);
    for (uint8_t b : {0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00}) // "data", size 0
        h.push_back(b);
    return h;
}

TEST_F(RecorderTest, ImageIsTheServersHeaderFollowedBySamples)
{
    // 4096 header bytes plus 11 seconds at 16000 bytes a second: 4096 + 176000 = 180096.
    EXPECT_EQ(recorder->imageSize(), 180096u);
    std::vector<uint8_t> header(recorder->wavImage(), recorder->wavImage() + WAV_HEADER_SIZE);
    EXPECT_EQ(header, serverHeader());
    EXPECT_EQ(recorder->state(), RECORDING_IDLE);
}

TEST_F(RecorderTest, RecordsIntoTheImageInTheCaptureFormat)
{
    ASSERT_EQ(recorder->recordAudio(), RECORD_STARTED);
    EXPECT_EQ(newLog(), OPENING + SETTING_UP + BEGINNING);
    EXPECT_EQ(recorder->state(), RECORDING_IN_PROGRESS);
    WaveFormatEx f = source->format();
    // The device is asked for 16 bits a sample, although the bits field in the image's header
    // holds 1. The two are checked separately and must not be brought into line with each other.
    EXPECT_EQ(
        std::tie(f.formatTag, f.channels, f.samplesPerSec, f.avgBytesPerSec, f.blockAlign, f.bitsPerSample, f.cbSize),
        std::make_tuple(uint16_t(1), uint16_t(1), 8000u, 16000u, uint16_t(2), uint16_t(16), uint16_t(0)));

    // One byte short of full, to show that the completion waits for the very last byte.
    source->hear(RECORDING_BYTES - 1, 0x5A);
    t.runUntilIdle();
    EXPECT_EQ(count(newLog(), MM_WIM_DATA_LINE), 0u) << "the buffer is not full yet";
    source->hear(1, 0x5A);
    t.runUntilIdle();
    EXPECT_EQ(newLog(), MM_WIM_DATA_LINE);
    EXPECT_EQ(recorder->state(), RECORDING_IDLE);
    EXPECT_EQ(source->closes, 1) << "the completion closes the device";
    EXPECT_EQ(samples(), std::vector<uint8_t>(RECORDING_BYTES, 0x5A));
}

// The two rounds use values that never coincide, 0x11 to 0x17 and then 0xEE to 0xF4, so any byte
// left over from the first recording would show. The header is compared again after each round.
TEST_F(RecorderTest, SecondRecordingOverwritesOnlyTheSamples)
{
    for (uint8_t value : {0x11, 0xEE}) {
        ASSERT_EQ(recorder->recordAudio(), RECORD_STARTED);
        std::vector<uint8_t> heard(RECORDING_BYTES);
        for (size_t i = 0; i < heard.size(); ++i)
            heard[i] = uint8_t(value + i % 7);
        source->hear(heard);
        t.runUntilIdle();
        ASSERT_EQ(recorder->state(), RECORDING_IDLE);
        EXPECT_EQ(samples(), heard);
        EXPECT_EQ(std::vector<uint8_t>(recorder->wavImage(), recorder->wavImage() + WAV_HEADER_SIZE), serverHeader());
    }
    EXPECT_EQ(source->opens, 2);
}

TEST_F(RecorderTest, DeviceCodesGiveTheirResultsAndLogLines)
{
    const std::string OPEN_ERROR = "AudioRecorder::recordAudio: error opening audio device!\r\n";
    const std::string START_ERROR = "AudioRecorder::recordAudio: error starting recording!\r\n";
    const std::string SET_UP_ERROR = "AudioRecorder::recordAudio: error setting up buffer!\r\n";
    enum class Step { Open, SetUp, Start };
    // The step at which the device reports the code, then what recordAudio returns and the line
    // that explains it. Codes 5 and 6 share result 1 but differ in their lines, while 1 and 42
    // both count as unknown.
    struct Case {
        Step step;
        uint32_t code;
        int32_t result;
        std::string line;
    };
    const Case cases[] = {
        {Step::Open, 5, 1, "AudioRecorder::handleRecordError: no device!\r\n"},
        {Step::Open, 6, 1, "AudioRecorder::handleRecordError: no driver!\r\n"},
        {Step::Open, 7, 3, "AudioRecorder::handleRecordError: unable to allocate or lock memory!\r\n"},
        {Step::Open, 11, 2, "AudioRecorder::handleRecordError: audio record alignment error!\r\n"},
        {Step::Open, 42, 5, "AudioRecorder::handleRecordError: unknown error!\r\n"},
        {Step::Open, 1, 5, "AudioRecorder::handleRecordError: unknown error!\r\n"},
        {Step::SetUp, 11, 2, "AudioRecorder::handleRecordError: audio record alignment error!\r\n"},
        {Step::SetUp, 7, 3, "AudioRecorder::handleRecordError: unable to allocate or lock memory!\r\n"},
        {Step::Start, 42, 5, "AudioRecorder::handleRecordError: unknown error!\r\n"},
        {Step::Start, 11, 2, "AudioRecorder::handleRecordError: audio record alignment error!\r\n"},
    };
    for (const Case& c : cases) {
        const char* step = c.step == Step::Open ? "open" : c.step == Step::SetUp ? "buffer set-up" : "start";
        SCOPED_TRACE(::testing::Message() << step << " code " << c.code);
        // Only the chosen step fails, so the recorder gets exactly that far. For {SetUp, 7, 3} the
        // open gives 0, the buffer set-up gives 7 and recordAudio returns 3.
        source->openResult = c.step == Step::Open ? c.code : 0;
        source->prepareResult = c.step == Step::SetUp ? c.code : 0;
        source->startResult = c.step == Step::Start ? c.code : 0;
        // Drops what the previous case left in the log, such as the line reset() writes after a
        // failed start.
        newLog();
        EXPECT_EQ(recorder->recordAudio(), c.result);
        if (c.step == Step::Open) {
            EXPECT_EQ(newLog(), OPENING + OPEN_ERROR + c.line);
            EXPECT_EQ(recorder->state(), RECORDING_IDLE);
        } else if (c.step == Step::SetUp) {
            EXPECT_EQ(newLog(), OPENING + SETTING_UP + SET_UP_ERROR + c.line);
            EXPECT_EQ(recorder->state(), RECORDING_IDLE);
            EXPECT_FALSE(source->isOpen()) << "the device opened for it was closed again";
        } else {
            EXPECT_EQ(newLog(), OPENING + SETTING_UP + BEGINNING + START_ERROR + c.line);
            // Marked as running until the screen's reset, but the device is
            // closed, and no completion notice follows the failure.
            EXPECT_EQ(recorder->state(), RECORDING_IN_PROGRESS);
            EXPECT_FALSE(source->isOpen());
            t.runUntilIdle();
            EXPECT_EQ(count(newLog(), MM_WIM_DATA_LINE), 0u);
            // Without this the recorder would still count as recording, and the next recordAudio
            // would be refused as not idle.
            recorder->reset();
        }
    }
    // After every kind of failure the next recording can start.
    source->openResult = 0;
    source->prepareResult = 0;
    source->startResult = 0;
    EXPECT_EQ(recorder->recordAudio(), RECORD_STARTED);

    newLog();
    // Code 0 is no error: it gives 0 and logs nothing.
    EXPECT_EQ(recorder->handleRecordError(0), 0);
    EXPECT_EQ(newLog(), "");
}

// Does not use the fixture, whose constructor would already have created a recorder with an image.
// The missing image comes to light only at the buffer set-up, after the device was opened, so the
// device has to be closed again on each attempt.
TEST(RecorderWithoutImage, FailsInBufferSetUpAndClosesTheDevice)
{
    TestApp t;
    auto owned = std::make_unique<TestCaptureSource>();
    TestCaptureSource* source = owned.get();
    setCaptureSource(std::move(owned));
    // Set only around the construction, where the image is allocated.
    failImageAllocation = true;
    app.recorder = new AudioRecorder(app.mainWindow);
    failImageAllocation = false;
    AudioRecorder& recorder = *app.recorder;
    EXPECT_EQ(recorder.wavImage(), nullptr);

    for (int attempt = 1; attempt <= 2; ++attempt) {
        size_t mark = t.log().size();
        EXPECT_EQ(recorder.recordAudio(), RECORD_NO_MEMORY);
        EXPECT_EQ(t.log().substr(mark), OPENING + SETTING_UP +
                                            "AudioRecorder::recordAudio: error setting up buffer!\r\n"
                                            "AudioRecorder::handleRecordError: unable to allocate or lock memory!\r\n")
            << "attempt " << attempt;
        EXPECT_EQ(recorder.state(), RECORDING_IDLE);
        // Closed again, so the next attempt gets as far as the buffer too.
        EXPECT_EQ(source->opens, attempt);
        EXPECT_EQ(source->closes, attempt);
    }
}

TEST_F(RecorderTest, RecordAudioWhileRecordingIsRefused)
{
    ASSERT_EQ(recorder->recordAudio(), RECORD_STARTED);
    newLog();
    // Refused before the device is touched: no "opening device" line appears and the count of
    // opens stays at 1.
    EXPECT_EQ(recorder->recordAudio(), RECORD_NOT_IDLE);
    EXPECT_EQ(newLog(), "AudioRecorder::recordAudio: recorder not idle!\r\n");
    EXPECT_EQ(source->opens, 1);
    // The running recording goes on to its end.
    source->hear(RECORDING_BYTES, 0x33);
    t.runUntilIdle();
    EXPECT_EQ(newLog(), MM_WIM_DATA_LINE);
    EXPECT_EQ(samples(), std::vector<uint8_t>(RECORDING_BYTES, 0x33));
}

TEST_F(RecorderTest, CancelWhileIdleOnlyLogs)
{
    newLog();
    recorder->cancelRecording();
    EXPECT_EQ(newLog(), "AudioRecorder::cancelRecording: cancelling recording\r\n"
                        "AudioRecorder::cancelRecording: no recording in progress!\r\n");
    EXPECT_EQ(recorder->state(), RECORDING_IDLE);
    EXPECT_EQ(source->stops + source->closes, 0);
}

TEST_F(RecorderTest, CancelStopsTheDeviceWhichStillReportsTheBuffer)
{
    ASSERT_EQ(recorder->recordAudio(), RECORD_STARTED);
    // Only part of the buffer, so the completion notice seen later comes from the cancel and not
    // from a full buffer.
    source->hear(1000, 0x44);
    newLog();
    recorder->cancelRecording();
    EXPECT_EQ(newLog(), "AudioRecorder::cancelRecording: cancelling recording\r\n"
                        "AudioRecorder::cancelRecording: stopping recording\r\n"
                        "AudioRecorder::cancelRecording: resetting\r\n"
                        "AudioRecorder::cancelRecording: closing\r\n"
                        "AudioRecorder::cancelRecording: resetting state\r\n");
    EXPECT_EQ(recorder->state(), RECORDING_IDLE);
    EXPECT_FALSE(source->running());
    EXPECT_EQ(source->closes, 1);
    // The reset handed the buffer back: one notice, which finds nothing to do.
    t.runUntilIdle();
    EXPECT_EQ(newLog(), MM_WIM_DATA_LINE);
    // Still 1: the late notice finds the recorder idle and does not close the device a second
    // time.
    EXPECT_EQ(source->closes, 1);
    EXPECT_EQ(recorder->state(), RECORDING_IDLE);

    // A recording after a cancel fills the image from its start, so the 1000 bytes of 0x44 must
    // all be gone.
    ASSERT_EQ(recorder->recordAudio(), RECORD_STARTED);
    source->hear(RECORDING_BYTES, 0x45);
    t.runUntilIdle();
    EXPECT_EQ(samples(), std::vector<uint8_t>(RECORDING_BYTES, 0x45));
}

// Unlike cancelRecording, reset changes only the recorder's state; the device goes on running.
TEST_F(RecorderTest, ResetForcesIdleWithoutTouchingTheDevice)
{
    ASSERT_EQ(recorder->recordAudio(), RECORD_STARTED);
    newLog();
    recorder->reset();
    EXPECT_EQ(newLog(), "AudioRecorder::reset: reseting state to RECORDING_IDLE\r\n");
    EXPECT_EQ(recorder->state(), RECORDING_IDLE);
    EXPECT_TRUE(source->running());
    EXPECT_EQ(source->stops, 0);
}

TEST_F(RecorderTest, DestructionStopsAndClosesARunningRecording)
{
    ASSERT_EQ(recorder->recordAudio(), RECORD_STARTED);
    // Taken out of app before it is deleted, so nothing can reach the dying recorder through app.
    // The fixture's own recorder pointer must not be used after this.
    delete app.recorder.exchange(nullptr);
    EXPECT_FALSE(source->running());
    EXPECT_FALSE(source->isOpen());
    EXPECT_EQ(source->closes, 1);
}

// The record thread starts while the window thread cancels: whichever comes
// first, the device ends up closed and the recorder idle, and nothing races.
TEST_F(RecorderTest, RecordAudioRacingCancel)
{
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> go{false};
        std::atomic<int32_t> result{-1};
        // Spins on the flag, so that recordAudio and the cancel begin as close together as
        // possible.
        std::thread recordThread([&] {
            while (!go) {
            }
            result = recorder->recordAudio();
        });
        go = true;
        recorder->cancelRecording();
        // Joined before the result and the state are judged, so the start has run to its end.
        // Draining the messages next keeps a notice from this round out of the following one.
        recordThread.join();
        t.runUntilIdle();
        ASSERT_TRUE(result == RECORD_STARTED || result == RECORD_DEVICE_ERROR) << result;
        // A cancel before the recording began found nothing to stop; the
        // recording runs until it is cancelled again (or fills up).
        if (recorder->state() == RECORDING_IN_PROGRESS)
            recorder->cancelRecording();
        // Each round has to end idle, or the next recordAudio would be refused.
        recorder->reset();
        t.runUntilIdle();
        // Both counts run on over all rounds, so a single open left without its close would fail
        // here.
        ASSERT_EQ(source->opens, source->closes) << "round " << round;
        ASSERT_FALSE(source->running());
    }
}

} // namespace
} // namespace harklet::test
