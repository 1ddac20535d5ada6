// Whole-buffer resampling with libsoxr's one-shot call.
#include "server/audio/Resampler.h"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace harklet::server {

// The output buffer is sized before the call from the ratio of the rates: one second at 44100 Hz
// gives 8000 samples at 8000 Hz, while 2 samples at 48000 Hz round to 0.
std::vector<float> resample(std::span<const float> samples, double inRate, double outRate)
{
    if (samples.empty() || inRate == outRate)
        return {samples.begin(), samples.end()};
    std::vector<float> out(static_cast<std::size_t>(std::llround(samples.size() * outRate / inRate)));
    // soxr writes through the output pointer even when it may write nothing.
    if (out.empty())
        return out;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    std::size_t done = 0;
    const soxr_error_t error = soxr_oneshot(inRate, outRate, 1, samples.data(), samples.size(), nullptr, out.data(),
                                            out.size(), &done, &io, &quality, nullptr);
    // soxr returns null on success, otherwise a message that goes into the exception.
    if (error)
        throw std::runtime_error(std::string("resampling failed: ") + error);
    // Keeps only the samples soxr reports as written.
    out.resize(done);
    return out;
}

} // namespace harklet::server
