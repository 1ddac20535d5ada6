// Decodes any file libsndfile or libmpg123 reads (WAV, FLAC, Ogg Vorbis, Opus,
// MP3 ...) to 8000 Hz mono float, resampling with libsoxr as it reads, so that
// only a block of the source is held at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace harklet::server {

constexpr uint32_t ANALYSIS_RATE = 8000;

// What a file may hold to be decoded at all: a header outside these rates is
// damaged or not sound, and anything longer than the cap (a day's recording,
// or a header whose length makes no sense) is refused once that much has been
// read, so no file, whatever it claims, costs more than the cap's samples.
constexpr uint32_t MIN_SOURCE_RATE = 4000;
constexpr uint32_t MAX_SOURCE_RATE = 384000;
constexpr double MAX_DECODE_SECONDS = 3 * 3600.0;

struct AudioInfo {
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint64_t frames = 0; // as the header says: 0 when it does not, and not to be trusted
    double seconds() const { return sampleRate ? static_cast<double>(frames) / sampleRate : 0.0; }
};

struct DecodeResult {
    std::vector<float> samples; // 8000 Hz mono, about [-1, 1]
    AudioInfo source;
    std::string error; // empty on success, otherwise one line naming the reason
    bool ok() const { return error.empty(); }
};

class Decoder {
public:
    // Header only: rate, channels and length; error text on failure.
    static AudioInfo probe(const std::string& path, std::string& error);

    // The whole file at 8000 Hz mono.
    static DecodeResult decodeFile(const std::string& path);

    // Streams the file at 8000 Hz mono in blocks to `sink`; returns the error
    // text, empty on success. The source info is filled from the header.
    using Sink = std::function<void(std::span<const float> block)>;
    static std::string decodeStream(const std::string& path, const Sink& sink, AudioInfo* source = nullptr);
};

} // namespace harklet::server
