// Block-wise decoding: the file's frames are read, mixed to mono and fed
// through one streaming soxr resampler, so memory stays at a block or two
// whatever the file's length.
#include "server/audio/Decoder.h"

#include "server/audio/FrameSource.h"

#include <soxr.h>

#include <filesystem>
#include <memory>

namespace harklet::server {

namespace {

constexpr std::size_t BLOCK_FRAMES = 16384;
// Analysis samples a byte of the file may plausibly give: an 8-bit 8000 Hz
// WAV gives one, a 6 kbit/s Opus file about eleven.
constexpr double MAX_SAMPLES_PER_BYTE = 16;
constexpr uint32_t MAX_CHANNELS = 64;

struct SoxrDeleter {
    void operator()(soxr_t s) const { soxr_delete(s); }
};

std::unique_ptr<FrameSource> openFile(const std::string& path, AudioInfo& info, std::string& error)
{
    std::unique_ptr<FrameSource> source = openFrameSource(path, info, error);
    if (!source)
        return nullptr;
    if (info.sampleRate == 0 || info.channels == 0) {
        error = "no audio in the file";
        return nullptr;
    }
    if (info.sampleRate < MIN_SOURCE_RATE || info.sampleRate > MAX_SOURCE_RATE) {
        error = "its sample rate is " + std::to_string(info.sampleRate) + " Hz (" + std::to_string(MIN_SOURCE_RATE) +
                " to " + std::to_string(MAX_SOURCE_RATE) + " Hz are decoded)";
        return nullptr;
    }
    // A block of frames is held interleaved: 16384 x channels floats.
    if (info.channels > MAX_CHANNELS) {
        error = "it has " + std::to_string(info.channels) + " channels (at most " + std::to_string(MAX_CHANNELS) +
                " are decoded)";
        return nullptr;
    }
    return source;
}

} // namespace

AudioInfo Decoder::probe(const std::string& path, std::string& error)
{
    AudioInfo info;
    error.clear();
    openFile(path, info, error);
    return info;
}

std::string Decoder::decodeStream(const std::string& path, const Sink& sink, AudioInfo* source)
{
    AudioInfo info;
    std::string error;
    std::unique_ptr<FrameSource> file = openFile(path, info, error);
    if (source)
        *source = info;
    if (!file)
        return error;

    std::unique_ptr<soxr, SoxrDeleter> resampler;
    if (info.sampleRate != ANALYSIS_RATE) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t soxrError = nullptr;
        resampler.reset(soxr_create(info.sampleRate, ANALYSIS_RATE, 1, &soxrError, &io, &quality, nullptr));
        if (soxrError)
            return std::string("cannot resample: ") + soxrError;
    }

    const std::size_t channels = info.channels;
    std::vector<float> interleaved(BLOCK_FRAMES * channels);
    std::vector<float> mono(BLOCK_FRAMES);
    std::vector<float> out;
    if (resampler)
        out.resize(static_cast<std::size_t>(BLOCK_FRAMES * double(ANALYSIS_RATE) / info.sampleRate) + 256);

    // Feeds one block (or the end, with no input) through the resampler and
    // hands on whatever comes out.
    auto emit = [&](const float* in, std::size_t n) -> std::string {
        if (!resampler) {
            if (n)
                sink(std::span<const float>(in, n));
            return {};
        }
        for (;;) {
            std::size_t used = 0, produced = 0;
            const soxr_error_t e = soxr_process(resampler.get(), in, n, &used, out.data(), out.size(), &produced);
            if (e)
                return std::string("cannot resample: ") + e;
            if (produced)
                sink(std::span<const float>(out.data(), produced));
            in = in ? in + used : nullptr;
            n -= used;
            // At the end, soxr is drained until it has nothing left.
            if (in == nullptr ? produced == 0 : n == 0)
                return {};
        }
    };

    // The header's length is not trusted (a cut-off Ogg file claims 2^63
    // frames); what counts is what is read.
    const uint64_t maxFrames = static_cast<uint64_t>(MAX_DECODE_SECONDS * info.sampleRate);
    uint64_t framesRead = 0;
    for (;;) {
        const std::size_t frames = file->read(interleaved.data(), BLOCK_FRAMES);
        if (frames == 0)
            break;
        framesRead += frames;
        if (framesRead > maxFrames)
            return "it is longer than " + std::to_string(static_cast<int>(MAX_DECODE_SECONDS / 3600)) +
                   " hours, the most that is decoded";
        if (channels == 1) {
            std::copy_n(interleaved.begin(), frames, mono.begin());
        } else {
            const float scale = 1.0f / static_cast<float>(channels);
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (std::size_t c = 0; c < channels; ++c)
                    sum += interleaved[i * channels + c];
                mono[i] = sum * scale;
            }
        }
        if (std::string e = emit(mono.data(), frames); !e.empty())
            return e;
    }
    if (std::string e = file->error(); !e.empty())
        return e;
    return emit(nullptr, 0);
}

DecodeResult Decoder::decodeFile(const std::string& path)
{
    DecodeResult result;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    const uintmax_t fileBytes = ec ? 0 : size;
    result.error = decodeStream(
        path,
        [&](std::span<const float> block) {
            // The header's length is known before the first block arrives.
            // It is believed only when the file's size can hold it, so a
            // damaged header cannot reserve more than the file could give.
            if (result.samples.empty() && result.source.frames && result.source.sampleRate) {
                const double expected =
                    static_cast<double>(result.source.frames) * ANALYSIS_RATE / result.source.sampleRate;
                if (expected <= static_cast<double>(fileBytes) * MAX_SAMPLES_PER_BYTE &&
                    expected <= MAX_DECODE_SECONDS * ANALYSIS_RATE)
                    result.samples.reserve(static_cast<std::size_t>(expected) + 1024);
            }
            result.samples.insert(result.samples.end(), block.begin(), block.end());
        },
        &result.source);
    if (!result.ok())
        result.samples.clear();
    return result;
}

} // namespace harklet::server
