// Landmark fingerprints: the hash layout, peaks where the energy is and only
// in the phone's band, the density caps, and landmarks that do not depend on
// loudness or on where in a long signal they fall.
#include "server/fingerprint/Fingerprinter.h"
#include "server/audio/Resampler.h"
#include "tests/server/support/SyntheticMusic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace harklet::server {
namespace {

using testing::syntheticMusic;

TEST(Fingerprinter, HashLayoutIsF1DfDtIn9Plus8Plus7Bits)
{
    const FingerprintParams p;
    struct Case {
        uint32_t f1;
        int32_t df;
        uint32_t dt;
        uint32_t hash;
    };
    // f1 - 39 in bits 23..15, df as 8-bit two's complement in 14..7, dt in 6..0.
    const Case cases[] = {
        {39, 0, 0, 0x000000},
        {44, -3, 10, (5u << 15) | (0xFDu << 7) | 10u},
        {39 + 511, 127, 127, 0xFFFFFFu & ~(0x80u << 7)},
        {100, -127, 2, (61u << 15) | (0x81u << 7) | 2u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(packHash(c.f1, c.df, c.dt, p), c.hash) << c.f1 << " " << c.df << " " << c.dt;
}

// Tone bursts over quiet noise: 100 ms on, 400 ms off.
std::vector<float> bursts(double hz, double seconds)
{
    std::vector<float> s = testing::noise(static_cast<std::size_t>(seconds * 8000), 0.001f, 3);
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i % 4000 < 800)
            s[i] += 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * i / 8000.0));
    return s;
}

TEST(Fingerprinter, PeaksSitOnTheTonesAndOnlyInTheBand)
{
    const FingerprintParams p;
    // 1 kHz is bin 128 of a 1024-point window at 8 kHz; a burst every 500 ms
    // is one every 62.5 frames. The quiet noise has peaks of its own.
    std::set<uint32_t> burstsWithAPeak;
    for (const Peak& peak : findPeaks(bursts(1000.0, 6.0), FingerprintMode::INDEX, p))
        if (peak.bin >= 127 && peak.bin <= 129)
            burstsWithAPeak.insert(static_cast<uint32_t>(peak.frame / 62.5));
    EXPECT_GE(burstsWithAPeak.size(), 10u);
    // 200 Hz and 3800 Hz are outside 300-3400 Hz (bins 39 to 435).
    for (double hz : {200.0, 3800.0})
        for (const Peak& peak : findPeaks(bursts(hz, 4.0), FingerprintMode::INDEX, p))
            EXPECT_TRUE(peak.bin >= 39 && peak.bin <= 435) << hz << " Hz gave bin " << peak.bin;
}

TEST(Fingerprinter, DensityIsCappedPerSecondAndPairsStayInTheTargetZone)
{
    const FingerprintParams p;
    const auto music = syntheticMusic(1, 20.0);
    for (FingerprintMode mode : {FingerprintMode::INDEX, FingerprintMode::QUERY}) {
        // The caps are tuned values (12 and 24 peaks a second, fan-out 3 and
        // 5 to start with), so they are read from the parameters.
        const bool index = mode == FingerprintMode::INDEX;
        const uint32_t cap = index ? p.indexPeaksPerSecond : p.queryPeaksPerSecond;
        const uint32_t fanOut = index ? p.indexFanOut : p.queryFanOut;
        const auto peaks = findPeaks(music, mode, p);
        std::map<uint32_t, uint32_t> perSecond;
        std::set<std::pair<uint32_t, uint32_t>> at;
        for (const Peak& peak : peaks) {
            ++perSecond[peak.frame / 125];
            at.insert({peak.frame, peak.bin});
        }
        for (const auto& [second, count] : perSecond)
            EXPECT_LE(count, cap) << "second " << second;
        EXPECT_GE(peaks.size(), 20u * cap * 3 / 4) << "music should fill most of the cap";

        const auto landmarks = fingerprint(music, mode, p);
        std::map<uint32_t, uint32_t> perAnchor;
        for (const Landmark& l : landmarks) {
            const uint32_t f1 = ((l.hash >> 15) & 0x1FF) + 39;
            const int32_t df = static_cast<int8_t>((l.hash >> 7) & 0xFF);
            const uint32_t dt = l.hash & 0x7F;
            // 16 to 800 ms is 2 to 100 frames of 8 ms.
            EXPECT_GE(dt * 8.0, p.minPairMs - 4.0);
            EXPECT_LE(dt * 8.0, p.maxPairMs + 4.0);
            ASSERT_TRUE(at.count({l.frame, f1})) << "anchor is not a peak";
            ASSERT_TRUE(at.count({l.frame + dt, f1 + df})) << "target is not a peak";
            ++perAnchor[l.frame * 1024 + f1];
        }
        for (const auto& [anchor, count] : perAnchor)
            EXPECT_LE(count, fanOut);
        // Most anchors find most of their partners; at the query's density
        // some run out of peaks within 800 ms and +-127 bins.
        EXPECT_GT(landmarks.size(), peaks.size() * fanOut * 3 / 4);
        EXPECT_TRUE(std::is_sorted(landmarks.begin(), landmarks.end(),
                                   [](const Landmark& a, const Landmark& b) { return a.frame < b.frame; }));
    }
}

// A 50 s piece (analysed in several segments) against the same piece from
// 2 s in, ten times quieter: away from the ends the peaks must be the same,
// 250 frames apart.
TEST(Fingerprinter, PeaksDoNotDependOnLoudnessOrOnWhereTheSignalStarts)
{
    const FingerprintParams p;
    const auto music = syntheticMusic(2, 50.0);
    std::vector<float> later(music.begin() + 16000, music.end());
    for (auto& v : later)
        v *= 0.1f;
    std::set<std::pair<uint32_t, uint32_t>> whole, shifted;
    const uint32_t lo = 500, hi = 5500; // frames of `music`, far from both ends
    for (const Peak& peak : findPeaks(music, FingerprintMode::INDEX, p))
        if (peak.frame >= lo && peak.frame < hi)
            whole.insert({peak.frame, peak.bin});
    for (const Peak& peak : findPeaks(later, FingerprintMode::INDEX, p))
        if (peak.frame + 250 >= lo && peak.frame + 250 < hi)
            shifted.insert({peak.frame + 250, peak.bin});
    ASSERT_GT(whole.size(), 400u);
    std::vector<std::pair<uint32_t, uint32_t>> common;
    std::set_intersection(whole.begin(), whole.end(), shifted.begin(), shifted.end(), std::back_inserter(common));
    // Float rounding may swap a near-tie for the last place in a second.
    EXPECT_GE(common.size(), whole.size() * 98 / 100);
}

// Moving peaks to another speed must land them where analysing the
// resampled sound finds them: the cheap speed passes rest on it.
TEST(Fingerprinter, ScaledPeaksMatchTheResampledSoundsPeaks)
{
    const FingerprintParams p;
    const auto music = syntheticMusic(4, 12.0);
    for (float speed : {0.98f, 1.012f}) {
        const auto analysed = findPeaks(resample(music, 8000, 8000 * speed), FingerprintMode::QUERY, p);
        const auto moved = scalePeaks(findPeaks(music, FingerprintMode::QUERY, p), speed, p);
        std::set<std::pair<uint32_t, uint32_t>> at;
        for (const Peak& peak : analysed)
            at.insert({peak.frame, peak.bin});
        std::size_t found = 0;
        for (const Peak& peak : moved)
            found += at.count({peak.frame, peak.bin});
        EXPECT_GE(found, moved.size() * 2 / 3) << "speed " << speed << ": " << found << " of " << moved.size();
        // Rounded to whole bins and frames before moving, only about half
        // would land: a peak one bin or frame off breaks its hashes.
    }
}

TEST(Fingerprinter, SilenceAndShortInputGiveNothing)
{
    const FingerprintParams p;
    EXPECT_TRUE(fingerprint(std::vector<float>(8000 * 5, 0.0f), FingerprintMode::QUERY, p).empty());
    EXPECT_TRUE(fingerprint(std::vector<float>(8000 * 5, 0.25f), FingerprintMode::QUERY, p).empty()); // DC only
    EXPECT_TRUE(fingerprint(std::vector<float>(1000, 0.5f), FingerprintMode::QUERY, p).empty());
    EXPECT_TRUE(fingerprint({}, FingerprintMode::INDEX, p).empty());
}

} // namespace
} // namespace harklet::server
