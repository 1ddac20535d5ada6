// A sound file as the microphone: its conversion to the capture format, the
// files it refuses, and a recording of it paced by the platform clock.
#include "platform/wavein/FileSource.h"
#include "audio/AudioRecorder.h"
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <numbers>

using namespace platform;

namespace harklet::test {
namespace {

// Writes interleaved frames to a sound file of the given format.
void writeSound(const std::filesystem::path& path, int rate, int channels, int format, const std::vector<float>& frames)
{
    SF_INFO info{.frames = 0, .samplerate = rate, .channels = channels, .format = format, .sections = 0, .seekable = 0};
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // libsndfile counts frames here, not single values: 132300 floats in stereo are 66150 frames.
    sf_writef_float(file, frames.data(), sf_count_t(frames.size() / size_t(channels)));
    sf_close(file);
}

// A sine of the given frequency and amplitude on every channel, the sign of
// each channel's copy given by signs.
std::vector<float> sine(int rate, double seconds, double frequency, double amplitude, std::vector<float> signs)
{
    // Rounded down to whole frames: 1.5 s at 11025 Hz gives 16537.
    size_t n = size_t(rate * seconds);
    std::vector<float> frames;
    frames.reserve(n * signs.size());
    for (size_t i = 0; i < n; ++i) {
        float v = float(amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
        // One value per channel for each moment, which is the interleaved order writeSound
        // expects. Signs of 1 and -1 give v, -v.
        for (float s : signs)
            frames.push_back(s * v);
    }
    return frames;
}

// The root mean square over from up to but not including to, in sample units; callers divide by
// 32768 to get full scale. The range must not be empty, since its length is the divisor.
double rms(const std::vector<int16_t>& samples, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

// Counts how often neighbouring samples differ in sign, with zero taken as positive. A sine
// changes sign twice per period, so the count is about twice the frequency times the seconds
// covered, which makes it a simple measure of pitch.
size_t signChanges(const std::vector<int16_t>& samples, size_t from, size_t to)
{
    size_t n = 0;
    for (size_t i = from + 1; i < to; ++i)
        n += (samples[i - 1] < 0) != (samples[i] < 0);
    return n;
}

TEST(FileSourceConversion, AnyRateChannelsAndSampleTypeBecomeMono8000)
{
    TempFolder folder;
    struct Case {
        int rate;
        std::vector<float> signs; // one per channel
        int format;
        double expectedRms; // of the 0.5-amplitude sine after conversion, in full scale
    };
    // A sine's root mean square is its amplitude divided by the square root of 2, here about
    // 0.354.
    const double sineRms = 0.5 / std::sqrt(2.0);
    const Case cases[] = {
        {8000, {1}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, sineRms},
        {11025, {1}, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, sineRms},
        {44100, {1, 1}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, sineRms},
        {48000, {1, 1, 1, 1, 1, 1}, SF_FORMAT_WAV | SF_FORMAT_PCM_24, sineRms},
        {22050, {1, 1}, SF_FORMAT_WAV | SF_FORMAT_FLOAT, sineRms},
        {96000, {1}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, sineRms},
        // The channels are averaged: one silent channel halves the level,
        // two opposite ones cancel out.
        {44100, {1, 0}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, sineRms / 2},
        {44100, {1, -1}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.rate << " Hz, " << c.signs.size() << " channels, format 0x" << std::hex << c.format);
        // The same name without an extension serves WAV and FLAC alike, so the format has to be
        // recognised from the content.
        std::filesystem::path path = folder.path() / "sound";
        writeSound(path, c.rate, int(c.signs.size()), c.format, sine(c.rate, 1.5, 440, 0.5, c.signs));
        std::string error;
        auto source = FileSource::load(path, 8000, error);
        ASSERT_TRUE(source) << error;
        // Asking for the largest possible count converts the file to its end. The reference points
        // into the source, which therefore has to stay alive while s is used.
        const std::vector<int16_t>& s = source->samples(SIZE_MAX);
        // The two samples of slack allow for rounding: 16537 frames at 11025 Hz come to 11999.6
        // samples at 8000 Hz.
        EXPECT_NEAR(double(s.size()), 12000, 2) << "1.5 s at 8000 Hz";
        // Away from the edges, where the filter starts and ends.
        size_t from = 800;
        // Leaves out a tenth of a second at each end, so about 10400 of the 12000 samples are
        // measured.
        size_t to = s.size() - 800;
        EXPECT_NEAR(rms(s, from, to) / 32768, c.expectedRms, 0.01);
        // Where the channels cancel out there is no tone left whose sign changes could be counted.
        // Otherwise 10400 samples last 1.3 s, and 440 Hz gives 1144 changes.
        if (c.expectedRms > 0) {
            EXPECT_NEAR(double(signChanges(s, from, to)), 2 * 440 * double(to - from) / 8000, 3)
                << "the pitch stays 440 Hz";
        }
    }
}

TEST(FileSourceConversion, UnreadableFilesAreRefusedWithOneLine)
{
    TempFolder folder;
    // The stream is a temporary, so the file is written and closed before the path is returned.
    auto make = [&](const char* name, const std::string& bytes) {
        std::ofstream(folder.path() / name, std::ios::binary) << bytes;
        return folder.path() / name;
    };
    // A missing file, a folder, an empty file, plain text, and a WAV header that stops where its
    // format chunk should begin. The header needs the explicit length 16, since it contains zero
    // bytes and would otherwise end after five.
    const std::filesystem::path paths[] = {
        folder.path() / "missing.wav",
        folder.path(),
        make("empty.wav", ""),
        make("text.wav", "these are not sounds\n"),
        make("cut.wav", std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16)),
    };
    for (const auto& path : paths) {
        std::string error;
        EXPECT_EQ(FileSource::load(path, 8000, error), nullptr) << path;
        // The message has to name the file and fit on one line, for a folder just as for a damaged
        // file.
        EXPECT_NE(error.find(path.string()), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(FileSourceConversion, RatesBelow1000HzAreRefusedWithOneLine)
{
    TempFolder folder;
    struct Case {
        int rate;
        bool accepted;
    };
    // 1000 Hz itself is accepted, and 999 is the highest whole rate refused. Each file holds one
    // second of sound, so the one at 1 Hz has a single frame.
    for (Case c : {Case{1, false}, Case{999, false}, Case{1000, true}}) {
        std::filesystem::path path = folder.path() / ("at" + std::to_string(c.rate) + ".wav");
        writeSound(path, c.rate, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, std::vector<float>(size_t(c.rate), 0.25f));
        std::string error;
        auto source = FileSource::load(path, 8000, error);
        EXPECT_EQ(bool(source), c.accepted) << c.rate << ": " << error;
        // An accepted file has no error message to check.
        if (c.accepted)
            continue;
        EXPECT_NE(error.find(path.string()), std::string::npos) << error;
        EXPECT_NE(error.find(std::to_string(c.rate) + " Hz is below 1000 Hz"), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// A program on the virtual clock whose microphone hears a sound file.
struct PacedRecording : ::testing::Test {
    TestApp t;
    // Not owned here: setCaptureSource takes the source over, and this pointer stays behind to ask
    // about its state.
    FileSource* source = nullptr;
    AudioRecorder* recorder = nullptr;

    void use(std::vector<int16_t> samples) { use(std::make_unique<FileSource>(std::move(samples), 8000)); }
    void use(std::unique_ptr<FileSource> owned)
    {
        // On a null source this leaves use() but not the test that called it, and source stays
        // null. A test whose load may fail has to check source itself before going on.
        ASSERT_TRUE(owned);
        source = owned.get();
        setCaptureSource(std::move(owned));
        recorder = new AudioRecorder(app.mainWindow);
        app.recorder = recorder;
    }
    std::vector<int16_t> recorded() const
    {
        // The samples follow the WAV header in the recorder's image. They are returned as a copy,
        // so a later recording does not change what a test has kept.
        auto* s = reinterpret_cast<const int16_t*>(recorder->wavImage() + WAV_HEADER_SIZE);
        return {s, s + RECORDING_BYTES / 2};
    }
};

// Counts from -9999 up to 10000 and starts over after 20000 samples. Neighbouring samples always
// differ, so a lost, repeated or shifted block shows up in a comparison, which it might not with a
// constant tone.
std::vector<int16_t> ramp(size_t n)
{
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = int16_t(int(i % 20000) - 10000 + 1);
    return s;
}

TEST_F(PacedRecording, EndsElevenSecondsAfterTheStartAndEachHearsTheFileFromItsStart)
{
    std::vector<int16_t> file = ramp(16000); // 2 s, then silence
    use(file);
    std::vector<int16_t> expected = file;
    // The file's 16000 samples run out after 2 s, and the rest of the recording must be zeros, not
    // the file again or old data.
    expected.resize(RECORDING_BYTES / 2, 0);
    for (int recording = 1; recording <= 2; ++recording) {
        SCOPED_TRACE(::testing::Message() << "recording " << recording);
        ASSERT_EQ(recorder->recordAudio(), RECORD_STARTED);
        // Stopping one millisecond short and then taking the last step pins the end to exactly
        // 11000 ms on the virtual clock.
        t.advance(10999);
        EXPECT_EQ(recorder->state(), RECORDING_IN_PROGRESS);
        t.advance(1);
        EXPECT_EQ(recorder->state(), RECORDING_IDLE) << "done at exactly 11000 ms";
        EXPECT_FALSE(source->running()) << "the completion closed the device";
        EXPECT_EQ(recorded(), expected);
        // Time passes between the recordings, yet the second must begin at the file's first
        // sample; the source's position does not run on while it is closed.
        t.advance(5000);
    }
}

TEST_F(PacedRecording, AFileLongerThanTheRecordingIsCutAndACancelStopsIt)
{
    // 15 s, so the recording ends while the file still has 4 s to give.
    std::vector<int16_t> file = ramp(15 * 8000);
    use(file);
    ASSERT_EQ(recorder->recordAudio(), RECORD_STARTED);
    t.advance(11000);
    ASSERT_EQ(recorder->state(), RECORDING_IDLE);
    EXPECT_EQ(recorded(), std::vector<int16_t>(file.begin(), file.begin() + RECORDING_BYTES / 2));

    ASSERT_EQ(recorder->recordAudio(), RECORD_STARTED);
    t.advance(1000);
    recorder->cancelRecording();
    EXPECT_FALSE(source->running());
    // Taken right after the cancel. The 20 s that follow are longer than a whole recording, so any
    // block still due would have changed the buffer by then.
    std::vector<int16_t> afterCancel = recorded();
    t.advance(20000);
    EXPECT_EQ(recorded(), afterCancel) << "nothing is delivered after the cancel";
    // One second was heard before the cancel, which is 8000 samples, and only that part is
    // compared with the file.
    EXPECT_EQ(std::vector<int16_t>(afterCancel.begin(), afterCancel.begin() + 8000),
              std::vector<int16_t>(file.begin(), file.begin() + 8000));
}

// A long file is converted as it is heard: a recording holds what it heard, and
// the next one hears the same samples again without converting more.
TEST_F(PacedRecording, ALongFileIsConvertedOnlyAsFarAsARecordingHears)
{
    constexpr int RATE = 44100;
    constexpr size_t RECORDED = RECORDING_BYTES / 2;
    constexpr size_t BLOCK_SLACK = 8000; // a read block and the filter's delay, at most
    TempFolder folder;
    std::filesystem::path path = folder.path() / "long.wav";
    writeSound(path, RATE, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, sine(RATE, 60, 440, 0.5, {1, 1}));
    std::string error;
    use(FileSource::load(path, 8000, error));
    // use() returns early when the load fails, so the test has to stop here before source is used.
    ASSERT_TRUE(source) << error;
    // Less than a second's worth of samples out of the 60 s in the file.
    EXPECT_LT(source->converted(), BLOCK_SLACK) << "only the first block at load";

    std::vector<int16_t> first;
    for (int recording = 1; recording <= 2; ++recording) {
        SCOPED_TRACE(::testing::Message() << "recording " << recording);
        ASSERT_EQ(recorder->recordAudio(), RECORD_STARTED);
        t.advance(11000);
        ASSERT_EQ(recorder->state(), RECORDING_IDLE);
        // The lower bound shows that the whole recording was supplied. The upper bound is the same
        // in the second pass, so the samples have to be kept and replayed: converting them again
        // would bring the count to about twice RECORDED.
        EXPECT_GE(source->converted(), RECORDED);
        EXPECT_LT(source->converted(), RECORDED + BLOCK_SLACK) << "60 s of file, 11 s held";
        if (recording == 1)
            first = recorded();
        else
            EXPECT_EQ(recorded(), first);
    }
    // What was heard is the file's start, a 440 Hz sine at half of full scale.
    size_t from = 800;
    // Only the start is skipped, where the filter sets in. The end needs no margin because the
    // file goes on well beyond the recording.
    EXPECT_NEAR(rms(first, from, RECORDED) / 32768, 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(double(signChanges(first, from, RECORDED)), 2 * 440 * double(RECORDED - from) / 8000, 3);
}

} // namespace
} // namespace harklet::test
