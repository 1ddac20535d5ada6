// A sound file as the capture device's input, heard as if the microphone
// picked it up: the file is read and converted once, at start, to the capture
// format (mono, 16-bit, the capture rate), and each recording then hears it
// from its beginning at the pace of the platform clock, followed by silence.
// The pacing runs as platform alarms, so on a virtual clock it takes no time.
#pragma once

#include "platform/wavein/CaptureSource.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

typedef struct soxr* soxr_t;

namespace platform {

// Turns interleaved float frames of any channel count and rate into mono
// 16-bit samples at another rate: the channels are averaged, the rate is
// converted with a high-quality filter, and the result is rounded and clipped
// (in the host's byte order).
class SampleConverter {
public:
    SampleConverter(int32_t channels, double inputRate, double outputRate);
    ~SampleConverter();
    SampleConverter(const SampleConverter&) = delete;
    SampleConverter& operator=(const SampleConverter&) = delete;

    // Empty when the converter works; the reason otherwise.
    const std::string& error() const { return error_; }
    // Appends the samples made from the frames (whole frames, all channels).
    bool push(std::span<const float> frames, std::vector<int16_t>& out);
    // Appends the samples the filter still holds; the end of the input.
    bool finish(std::vector<int16_t>& out);

private:
    bool process(const float* mono, size_t count, std::vector<int16_t>& out);

    int32_t channels_;
    double ratio_;
    soxr_t resampler_ = nullptr;
    std::vector<float> mono_;
    std::string error_;
};

class FileSource : public CaptureSource {
public:
    // The platform time between two deliveries.
    static constexpr int64_t CHUNK_MILLISECONDS = 100;

    // Reads the sound file (any format the sound-file library knows: WAV of
    // any rate and channel count, FLAC, Ogg...) and converts it for capture at
    // sampleRate. None, with a one-line reason in error, when it cannot be read.
    static std::unique_ptr<FileSource> load(const std::filesystem::path& path, uint32_t sampleRate,
                                            std::string& error);
    // A source of samples already in the capture format (mono, 16-bit).
    FileSource(std::vector<int16_t> samples, uint32_t sampleRate);
    ~FileSource() override;

    // Only the format the file was converted for: PCM, mono, 16-bit, sampleRate.
    uint32_t open(const WaveFormatEx& format, CaptureSink& sink) override;
    uint32_t start() override;
    void stop() override;
    void close() override;

    // Whether a recording is being fed (between start and stop).
    bool running() const;
    const std::vector<int16_t>& samples() const { return samples_; }
    uint32_t sampleRate() const { return sampleRate_; }

private:
    void deliverDue(uint64_t generation);
    void cancelPending();

    const std::vector<int16_t> samples_;
    const uint32_t sampleRate_;
    mutable std::mutex lock_;
    CaptureSink* sink_ = nullptr;
    bool running_ = false;
    // Tells a delivery of an earlier run from one of the current run.
    uint64_t generation_ = 0;
    uint64_t alarm_ = 0;
    int64_t startTime_ = 0;
    // Samples delivered since the start, the file's and then silence.
    int64_t delivered_ = 0;
};

} // namespace platform
