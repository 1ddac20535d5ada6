// Landmark fingerprints: a log-magnitude spectrogram, its sparse peaks, and
// pairs of peaks packed into 24-bit hashes with the anchor's frame. The same
// code makes the index's landmarks and a query's; the mode picks the
// index-side or the query-side thresholds, densities and fan-out.
#pragma once

#include "server/fingerprint/FingerprintParams.h"

#include <cstdint>
#include <span>
#include <vector>

namespace harklet::server {

enum class FingerprintMode { INDEX, QUERY };

struct Landmark {
    uint32_t hash;  // 24 bits, see packHash
    uint32_t frame; // the anchor peak's frame (hop-sized steps from the start)
    bool operator==(const Landmark&) const = default;
};

// One spectrogram peak, in frames and bins of the analysis window.
struct Peak {
    uint32_t frame;
    uint32_t bin;
    float magnitude;  // log magnitude
    float exactBin;   // the frequency in bins, between bins
    float exactFrame; // the time in frames, between frames
};

constexpr uint32_t HASH_BITS = 24;

// Packs (f1, f2 - f1, dt) into the hash layout of FingerprintParams; f1 must
// be in [hashFirstBin, hashFirstBin + 512), |df| < 128 and dt < 128.
uint32_t packHash(uint32_t f1, int32_t df, uint32_t dt, const FingerprintParams& params);

// The peaks the landmarks are made from (useful for inspection and tests).
std::vector<Peak> findPeaks(std::span<const float> samples8k, FingerprintMode mode, const FingerprintParams& params);

// The peaks of the same sound played `speed` times slower (1.02: the peaks of
// a recording 2% fast, put back at the original's times and pitches): frames
// times speed, frequencies divided by it. Peaks leaving the band are dropped.
std::vector<Peak> scalePeaks(std::span<const Peak> peaks, float speed, const FingerprintParams& params);

// Landmarks from peaks sorted by frame: each anchor with the next peaks of
// its target zone.
std::vector<Landmark> pairPeaks(std::span<const Peak> peaks, FingerprintMode mode, const FingerprintParams& params);

// Landmarks of 8000 Hz mono samples (any scale), sorted by frame. Thread-safe:
// every core may fingerprint at once.
std::vector<Landmark> fingerprint(std::span<const float> samples8k, FingerprintMode mode,
                                  const FingerprintParams& params);

} // namespace harklet::server
