// Uploads as the client sends them, as other tools send them, and broken
// ones: each must give samples or a reason, never a crash or a read past the
// body.
#include "server/upload/UploadParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace harklet::server {
namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v)
{
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
}
void put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back((v >> (8 * i)) & 0xFF);
}
void putId(Bytes& b, const char* id) { b.insert(b.end(), id, id + 4); }

// A recognisable sample sequence: sample i is (i * 37) % 2001 - 1000.
int16_t sampleAt(std::size_t i) { return static_cast<int16_t>((i * 37) % 2001) - 1000; }

void putSamples(Bytes& b, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        put16(b, static_cast<uint16_t>(sampleAt(i)));
}

// The client's 4096-byte header, byte for byte as the phone writes it: the
// RIFF size most significant byte first, bits-per-sample 1, a 4044-byte
// "PAD " chunk and a data size of 0; then 11 s of samples.
Bytes clientImage(std::size_t samples = 88000)
{
    Bytes b{'R', 'I', 'F', 'F'};
    b.insert(b.end(), {0x00, 0x02, 0xBF, 0x78});
    putId(b, "WAVE");
    putId(b, "fmt ");
    put32(b, 16);
    put16(b, 1); // PCM
    put16(b, 1); // mono
    put32(b, 8000);
    put32(b, 16000);
    put16(b, 2); // block alignment
    put16(b, 1); // the bits field as the client writes it
    putId(b, "PAD ");
    put32(b, 4044);
    b.resize(4088, 0);
    putId(b, "data");
    put32(b, 0);
    putSamples(b, samples);
    return b;
}

struct WavShape {
    uint16_t channels = 1;
    uint32_t rate = 8000;
    uint16_t bits = 16;
    std::size_t frames = 8000;
    std::optional<uint32_t> dataSize; // what the data header claims; default the truth
    bool oddChunkBeforeData = false;
    bool withData = true;
    // A 40-byte extensible-format fmt chunk with this sub-format.
    std::optional<uint16_t> extensible;
};

Bytes wav(const WavShape& s)
{
    const uint16_t align = static_cast<uint16_t>(s.channels * s.bits / 8);
    const uint32_t bytes = static_cast<uint32_t>(s.frames * align);
    Bytes b{'R', 'I', 'F', 'F'};
    put32(b, 0); // patched below
    putId(b, "WAVE");
    putId(b, "fmt ");
    put32(b, s.extensible ? 40 : 16);
    put16(b, s.extensible ? 0xFFFE : 1);
    put16(b, s.channels);
    put32(b, s.rate);
    put32(b, s.rate * align);
    put16(b, align);
    put16(b, s.bits);
    if (s.extensible) {
        put16(b, 22);     // extension size
        put16(b, s.bits); // valid bits
        put32(b, 0);      // channel mask
        put16(b, *s.extensible);
        b.insert(b.end(), 14, 0); // the rest of the sub-format GUID
    }
    if (s.oddChunkBeforeData) {
        putId(b, "LIST");
        put32(b, 3);
        b.insert(b.end(), {'a', 'b', 'c', 0}); // three bytes and the pad byte
    }
    if (s.withData) {
        putId(b, "data");
        put32(b, s.dataSize.value_or(bytes));
        if (s.bits == 16)
            putSamples(b, s.frames * s.channels);
        else
            b.insert(b.end(), bytes, 0x80);
    }
    const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
    std::memcpy(b.data() + 4, &riff, 4);
    return b;
}

Bytes truncated(Bytes b, std::size_t size)
{
    b.resize(size);
    return b;
}

Bytes junk()
{
    Bytes b(5000);
    uint32_t x = 12345;
    for (auto& c : b) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

struct Case {
    std::string name;
    Bytes body;
    std::size_t samples;     // expected count; 0 means a 400 is expected
    std::string error = {};  // for a 400: what its reason says
    bool checkValues = true; // samples are sampleAt(i) / 32768 (mono, 8 kHz)
};

// Cases are listed by name, not as a dump of their bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class UploadParserTable : public testing::TestWithParam<Case> {};

TEST_P(UploadParserTable, GivesSamplesOrAReason)
{
    const Case& c = GetParam();
    const UploadResult r = parseUpload(c.body);
    if (c.samples == 0) {
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        EXPECT_FALSE(c.error.empty());
        EXPECT_TRUE(r.samples.empty());
        return;
    }
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.samples.size(), c.samples);
    if (!c.checkValues)
        return;
    for (std::size_t i = 0; i < r.samples.size(); i += 997)
        ASSERT_FLOAT_EQ(r.samples[i], sampleAt(i) / 32768.0f) << "sample " << i;
}

// The body at exactly the size limit: a correct WAV whose samples fill it.
constexpr std::size_t FRAMES_AT_LIMIT = (MAX_UPLOAD_BYTES - 44) / 2;

Bytes bigBody()
{
    Bytes b = clientImage();
    b.resize(10 * 1024 * 1024, 0);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, UploadParserTable,
    testing::Values(Case{"ClientImage", clientImage(), 88000}, Case{"CorrectWav", wav({}), 8000},
                    Case{"DataSizeZero", wav({.dataSize = 0u}), 8000},
                    Case{"DataSizePastBody", wav({.dataSize = 1'000'000u}), 8000},
                    Case{"DataSizeHuge", wav({.dataSize = 0xFFFFFFFFu}), 8000},
                    Case{"OddChunkBeforeData", wav({.oddChunkBeforeData = true}), 8000},
                    Case{"OddTrailingByte",
                         [] {
                             auto b = clientImage(100);
                             b.push_back(7);
                             return b;
                         }(),
                         100},
                    Case{"ClientImageCutShort", truncated(clientImage(), 4096 + 2000), 1000},
                    Case{"StereoAt16k", wav({.channels = 2, .rate = 16000, .frames = 16000}), 8000, "", false},
                    Case{"HighestRate", wav({.rate = 48000, .frames = 48000}), 8000, "", false},
                    Case{"ExtensiblePcm", wav({.extensible = 1}), 8000},
                    Case{"AtTheSizeLimit", wav({.frames = FRAMES_AT_LIMIT}), FRAMES_AT_LIMIT},
                    Case{"OneByteOverTheSizeLimit",
                         [] {
                             auto b = wav({.frames = FRAMES_AT_LIMIT});
                             b.push_back(0);
                             return b;
                         }(),
                         0, "over the limit of 262144"},
                    Case{"ExtensibleNotPcm", wav({.extensible = 3}), 0, "not PCM"},
                    // Cut inside the fmt chunk: its 16 bytes are not all there.
                    Case{"TruncatedHeader", truncated(clientImage(), 30), 0, "truncated fmt chunk"},
                    Case{"HeaderOnly", truncated(clientImage(), 4096), 0, "no samples"},
                    Case{"NoDataChunk", wav({.withData = false}), 0, "no data chunk"},
                    Case{"EightBit", wav({.bits = 8}), 0, "only 16-bit samples"},
                    Case{"RateTooHigh", wav({.rate = 96000}), 0, "sample rate 96000 Hz"},
                    // One frame at 16032 Hz is less than one sample at 8 kHz.
                    Case{"TooShortToResample", wav({.rate = 16032, .frames = 1}), 0, "no samples"},
                    Case{"TenMegabytes", bigBody(), 0, "over the limit"}, Case{"Junk", junk(), 0, "not a WAV file"},
                    Case{"Empty", Bytes{}, 0, "not a WAV file"},
                    Case{"ChunkSizeWrapsAround",
                         [] {
                             // A chunk claiming 4 GiB before the data: the walk must end,
                             // not wrap around to an offset inside the body.
                             Bytes b = wav({});
                             Bytes bad = {'J', 'U', 'N', 'K', 0xFF, 0xFF, 0xFF, 0xFF};
                             b.insert(b.begin() + 12, bad.begin(), bad.end());
                             return b;
                         }(),
                         0, "no fmt chunk"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(UploadParser, StereoIsTheMeanOfBothChannels)
{
    Bytes b = wav({.channels = 2, .frames = 0});
    // Patch in three frames by hand: (1000, 3000), (-2000, 0), (32767, 32767).
    const int16_t frames[][2] = {{1000, 3000}, {-2000, 0}, {32767, 32767}};
    Bytes data;
    for (auto& f : frames) {
        put16(data, static_cast<uint16_t>(f[0]));
        put16(data, static_cast<uint16_t>(f[1]));
    }
    b.resize(b.size() - 4);
    put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    const UploadResult r = parseUpload(b);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.samples.size(), 3u);
    EXPECT_FLOAT_EQ(r.samples[0], 2000 / 32768.0f);
    EXPECT_FLOAT_EQ(r.samples[1], -1000 / 32768.0f);
    EXPECT_FLOAT_EQ(r.samples[2], 32767 / 32768.0f);
}

TEST(UploadParser, ResampledToneKeepsItsPitch)
{
    // A 1 kHz tone at 44.1 kHz must come out as 1 kHz at 8 kHz: eight samples
    // per period, so sample i and i + 8 agree.
    constexpr uint32_t rate = 44100;
    Bytes b = wav({.rate = rate, .frames = 0});
    b.resize(b.size() - 4);
    const std::size_t frames = rate; // one second
    put32(b, static_cast<uint32_t>(frames * 2));
    for (std::size_t i = 0; i < frames; ++i)
        put16(b,
              static_cast<uint16_t>(static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * 1000.0 * i / rate)))));
    const UploadResult r = parseUpload(b);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.samples.size(), 8000u);
    for (std::size_t i = 1000; i < 7000; i += 501)
        EXPECT_NEAR(r.samples[i], r.samples[i + 8], 0.01f) << i;
    float peak = 0;
    for (std::size_t i = 1000; i < 7000; ++i)
        peak = std::max(peak, std::fabs(r.samples[i]));
    EXPECT_NEAR(peak, 16000 / 32768.0f, 0.02f);
}

TEST(UploadParser, KindTellsTheClientImageFromAWav)
{
    EXPECT_EQ(parseUpload(clientImage()).kind, UploadKind::CLIENT_IMAGE);
    EXPECT_EQ(parseUpload(wav({})).kind, UploadKind::WAV);
    // A WAV that leaves its data size 0, as the client's image does, is read as one.
    EXPECT_EQ(parseUpload(wav({.dataSize = 0u})).kind, UploadKind::CLIENT_IMAGE);
}

} // namespace
} // namespace harklet::server
