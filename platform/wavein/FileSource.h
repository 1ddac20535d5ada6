// A sound file as the capture device's input, heard as if the microphone
// picked it up: each recording hears the file from its beginning at the pace
// of the platform clock, followed by silence. The file is converted to the
// capture format (mono, 16-bit, the capture rate) as it plays, and what has
// been converted is kept for the next recording, so only as much of the file
// as a recording hears is ever held, however long the file is.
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
typedef struct sf_private_tag SNDFILE;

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

    // Below this a file's rate is not a sound's: 1 Hz would stretch each
    // sample over thousands.
    static constexpr int32_t MIN_FILE_RATE = 1000;

    // Opens the sound file (any format the sound-file library knows: WAV of
    // any rate from MIN_FILE_RATE and any channel count, FLAC, Ogg...) for
    // capture at sampleRate, and converts its first part. None, with a
    // one-line reason in error, when it cannot be read.
    static std::unique_ptr<FileSource> load(const std::filesystem::path& path, uint32_t sampleRate, std::string& error);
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
    // The file's first count samples in the capture format, or all of them
    // when it is shorter, converting what has not been yet. Not while running.
    const std::vector<int16_t>& samples(size_t count);
    // How many samples are held now.
    size_t converted() const;
    uint32_t sampleRate() const { return sampleRate_; }

private:
    FileSource(SNDFILE* file, std::string name, int32_t channels, std::unique_ptr<SampleConverter> converter,
               uint32_t sampleRate);
    // Converts until count samples are held or the file has ended; false on a
    // read or conversion error, described in failure_. Holds lock_ or runs
    // before the source is shared.
    bool convertUntil(size_t count);
    void deliverDue(uint64_t generation);
    void cancelPending();

    // The file's samples from its start, as far as they have been converted.
    std::vector<int16_t> samples_;
    const uint32_t sampleRate_;
    // The file until it is converted to its end (or fails); then none.
    SNDFILE* file_ = nullptr;
    std::string name_;
    std::string failure_;
    int32_t channels_ = 0;
    std::unique_ptr<SampleConverter> converter_;
    std::vector<float> block_;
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
