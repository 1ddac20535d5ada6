// Deterministic music-like signals for server tests and benchmarks: notes of
// a few harmonics with envelopes, chords and percussive noise, different for
// every piece number, so that tracks are distinct and each has many peaks.
#pragma once

#include <cstdint>
#include <vector>

namespace harklet::server::testing {

// `seconds` of piece `piece` at `rate` Hz, mono, peak about 0.5.
std::vector<float> syntheticMusic(uint32_t piece, double seconds, uint32_t rate = 8000);

// Pink-ish noise of the given RMS (a cheap three-pole filter over white noise).
std::vector<float> noise(std::size_t count, float rms, uint32_t draw);

// RMS of the samples.
float rms(const std::vector<float>& samples);

// The client's upload: the 4096-byte header as the phone writes it and
// 176000 bytes of 16-bit samples (clipped, or zero-padded when short).
std::vector<uint8_t> clientUpload(const std::vector<float>& samples8k);

} // namespace harklet::server::testing
