// Decoding real files of several formats to 8 kHz mono, and the errors for
// files that are not sound.
#include "server/audio/Decoder.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace harklet::server {
namespace {

namespace fs = std::filesystem;

class DecoderTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("decoder-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes `seconds` of a 440 Hz tone (left) and silence (right) so that a
    // correct mix halves the amplitude.
    std::string writeTone(const std::string& name, int format, int rate, int channels, double seconds)
    {
        const std::string path = (dir_ / name).string();
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
        const auto frames = static_cast<std::size_t>(rate * seconds);
        std::vector<float> data(frames * channels, 0.0f);
        for (std::size_t i = 0; i < frames; ++i)
            data[i * channels] = 0.8f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
        sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames));
        sf_close(f);
        return path;
    }

    fs::path dir_;
};

// Amplitude of 440 Hz in the samples (a single-bin DFT over whole periods).
double toneAmplitude(const std::vector<float>& s, std::size_t from, std::size_t count)
{
    double re = 0, im = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        re += s[i] * std::cos(2 * M_PI * 440.0 * i / 8000);
        im += s[i] * std::sin(2 * M_PI * 440.0 * i / 8000);
    }
    return 2 * std::hypot(re, im) / count;
}

TEST_F(DecoderTest, FormatsAndRatesComeOutAs8kMono)
{
    struct Case {
        const char* name;
        int format;
        int rate;
        int channels;
        double amplitude; // the tone's amplitude after mixing to mono
        double tolerance; // lossy formats lose a little
    };
    const Case cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 0.4, 0.01},
        {"b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, 0.8, 0.01},
        {"c.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 2, 0.4, 0.05},
        {"d.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, 0.8, 0.001},
        {"e.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 1, 0.8, 0.05},
        {"f.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 0.4, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeTone(c.name, c.format, c.rate, c.channels, 3.0);
        const DecodeResult r = Decoder::decodeFile(path);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.source.sampleRate, static_cast<uint32_t>(c.rate));
        EXPECT_EQ(r.source.channels, static_cast<uint32_t>(c.channels));
        EXPECT_NEAR(static_cast<double>(r.samples.size()), 24000.0, 2.0);
        // 400 samples = 22 whole periods of 440 Hz at 8 kHz.
        EXPECT_NEAR(toneAmplitude(r.samples, 8000, 4000), c.amplitude, c.tolerance);
    }
}

TEST_F(DecoderTest, StreamHandsOnEverySampleInBlocks)
{
    const std::string path = writeTone("long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 10.0);
    std::size_t total = 0, blocks = 0, largest = 0;
    AudioInfo info;
    const std::string error = Decoder::decodeStream(
        path,
        [&](std::span<const float> b) {
            total += b.size();
            ++blocks;
            largest = std::max(largest, b.size());
        },
        &info);
    ASSERT_EQ(error, "");
    EXPECT_NEAR(static_cast<double>(total), 80000.0, 2.0);
    EXPECT_GT(blocks, 5u);
    EXPECT_LT(largest, 8000u); // never the whole file at once
    EXPECT_NEAR(info.seconds(), 10.0, 1e-6);
}

// A WAV header of the given rate and channels and 8-bit data, `dataBytes` of zeros
// (a sparse file, so a long one costs no disk).
std::string writeSilentWav(const fs::path& path, uint32_t rate, uint32_t dataBytes, uint16_t channels = 1)
{
    auto le = [](std::string& out, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>(v >> (8 * i) & 0xff);
    };
    std::string h = "RIFF";
    le(h, 36 + dataBytes, 4);
    h += "WAVEfmt ";
    le(h, 16, 4);
    le(h, 1, 2); // PCM
    le(h, channels, 2);
    le(h, rate, 4);
    le(h, rate * channels, 4); // bytes per second
    le(h, channels, 2);        // block
    le(h, 8, 2);               // bits
    h += "data";
    le(h, dataBytes, 4);
    std::ofstream(path, std::ios::binary) << h;
    fs::resize_file(path, h.size() + dataBytes);
    return path.string();
}

TEST_F(DecoderTest, FilesThatAreNotSoundGiveTheirReason)
{
    const std::string text = (dir_ / "notes.mp3").string();
    std::ofstream(text) << std::string(2000, 'x');
    const std::string empty = (dir_ / "empty.wav").string();
    std::ofstream{empty};
    const struct {
        std::string path;
        const char* reason; // part of the error
    } cases[] = {
        {text, "not a recognised audio file"},
        {empty, ""},
        {(dir_ / "missing.flac").string(), "No such file"},
        {dir_.string(), "folder"},
        // 20000 samples at 1 Hz would be 5.6 hours, 160 million at 8 kHz.
        {writeSilentWav(dir_ / "slow.wav", 1, 20000), "sample rate is 1 Hz"},
        {writeSilentWav(dir_ / "fast.wav", 400000, 20000), "sample rate is 400000 Hz"},
        {writeSilentWav(dir_ / "wide.wav", 8000, 20000, 100), "100 channels"},
    };
    // Every word about a file is in its error, which its caller prints with
    // the file's name; the libraries print nothing themselves.
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const DecodeResult r = Decoder::decodeFile(c.path);
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error, "");
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
        EXPECT_TRUE(r.samples.empty());
        std::string probeError;
        Decoder::probe(c.path, probeError);
        EXPECT_NE(probeError.find(c.reason), std::string::npos) << probeError;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DecoderTest, DamagedMp3DecodesQuietly)
{
    const std::string path = writeTone("damaged.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 3.0);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(fs::file_size(path) / 2));
        f << std::string(1500, '\0');
    }
    testing::internal::CaptureStderr();
    const DecodeResult r = Decoder::decodeFile(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_GT(r.samples.size(), 12000u);
    EXPECT_LE(r.samples.size(), 24002u);
}

TEST_F(DecoderTest, CutOffOggGivesWhatItHolds)
{
    // The header of a cut-off Ogg file claims 2^63 - 1 frames; a prefix
    // holds at most the whole file's 3 s.
    const std::string whole = writeTone("whole.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 2, 3.0);
    for (double share : {0.2, 0.5, 0.9}) {
        SCOPED_TRACE(share);
        const fs::path cut = dir_ / "cut.ogg";
        fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
        fs::resize_file(cut, static_cast<uintmax_t>(share * static_cast<double>(fs::file_size(whole))));
        const DecodeResult r = Decoder::decodeFile(cut.string());
        if (r.ok()) {
            EXPECT_LE(r.samples.size(), 24000u + 2);
            EXPECT_LE(r.samples.capacity(), 2 * 24000u);
        } else {
            EXPECT_NE(r.error, "");
        }
    }
}

TEST_F(DecoderTest, DecodingStopsAtTheLengthCap)
{
    // Silence at 4000 Hz, one second longer than the cap.
    const auto frames = static_cast<uint32_t>((MAX_DECODE_SECONDS + 1) * 4000);
    const std::string path = writeSilentWav(dir_ / "long.wav", 4000, frames);
    uint64_t total = 0;
    const std::string error = Decoder::decodeStream(path, [&](std::span<const float> b) { total += b.size(); });
    EXPECT_NE(error.find("longer than 3 hours"), std::string::npos) << error;
    EXPECT_LE(total, static_cast<uint64_t>(MAX_DECODE_SECONDS * ANALYSIS_RATE) + 40000);
}

} // namespace
} // namespace harklet::server
