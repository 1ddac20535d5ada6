// Signal generators for the server's tests and benchmarks.
#include "tests/server/support/SyntheticMusic.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace harklet::server::testing {

std::vector<float> syntheticMusic(uint32_t piece, double seconds, uint32_t rate)
{
    const std::size_t n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n, 0.0f);
    // One generator feeds the beat, the notes and the noise bursts in turn, so an added or
    // reordered draw changes what follows it for a given piece.
    std::mt19937 rng(piece * 7919u + 17u);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double beat = 0.25 + 0.2 * unit(rng); // seconds per beat, per piece
    for (int voice = 0; voice < 3; ++voice) {
        double t = 0;
        while (t < seconds) {
            // unit stays below 1, so the cast gives 0, 1 or 2 and a note lasts one to three beats.
            const double length = beat * (1 + static_cast<int>(unit(rng) * 3));
            // Fundamentals between about 110 and 1000 Hz, on a semitone grid.
            const double f0 = 110.0 * std::pow(2.0, std::floor(unit(rng) * 38) / 12.0);
            const double loud = 0.3 + 0.7 * unit(rng);
            const std::size_t begin = static_cast<std::size_t>(t * rate);
            const std::size_t end = std::min(n, static_cast<std::size_t>((t + length) * rate));
            for (std::size_t i = begin; i < end; ++i) {
                const double u = static_cast<double>(i - begin) / rate;
                // The 10 ms ramp starts the note from zero, avoiding a click; the decay leaves
                // about 5% of its level after one second.
                const double envelope = loud * std::min(1.0, u / 0.01) * std::exp(-3.0 * u);
                double v = 0;
                // Harmonics at or above half the rate would alias, so they are left out: at 4000
                // Hz a 932 Hz note keeps two.
                for (int h = 1; h <= 4; ++h)
                    if (f0 * h < rate / 2.0)
                        v += std::sin(2 * M_PI * f0 * h * u) / h;
                out[i] += static_cast<float>(0.12 * envelope * v);
            }
            t += length;
        }
    }
    // A noise burst on every other beat, like a hi-hat.
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (double t = 0; t < seconds; t += 2 * beat) {
        const std::size_t begin = static_cast<std::size_t>(t * rate);
        // A burst lasts 50 ms, 400 samples at 8000 Hz, and has faded to about 14% when cut.
        const std::size_t end = std::min(n, begin + rate / 20);
        for (std::size_t i = begin; i < end; ++i)
            out[i] += 0.05f * gauss(rng) * std::exp(-40.0f * (i - begin) / rate);
    }
    return out;
}

std::vector<float> noise(std::size_t count, float level, uint32_t draw)
{
    std::mt19937 rng(draw);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> out(count);
    float b0 = 0, b1 = 0, b2 = 0;
    for (auto& v : out) {
        const float white = gauss(rng);
        b0 = 0.99765f * b0 + white * 0.0990460f;
        b1 = 0.96300f * b1 + white * 0.2965164f;
        b2 = 0.57000f * b2 + white * 1.0526913f;
        v = b0 + b1 + b2 + white * 0.1848f;
    }
    // Dividing by the measured RMS brings the result to level whatever the draw gave; with a count
    // of 0 neither loop runs, so nothing is divided.
    const float r = rms(out);
    for (auto& v : out)
        v *= level / r;
    return out;
}

float rms(const std::vector<float>& samples)
{
    double sum = 0;
    for (float v : samples)
        sum += static_cast<double>(v) * v;
    return samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / samples.size()));
}

std::vector<uint8_t> clientUpload(const std::vector<float>& samples8k)
{
    std::vector<uint8_t> image(4096 + 176000, 0);
    const uint8_t head[] = {
        'R',  'I',  'F',  'F',  0x00, 0x02, 0xBF, 0x78, 'W',  'A',  'V',  'E',  'f',  'm',  't',
        ' ',  0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x80, 0x3E,
        0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 'P',  'A',  'D',  ' ',  0xCC, 0x0F, 0x00, 0x00,
    };
    std::memcpy(image.data(), head, sizeof head);
    // The head is 44 bytes and its PAD chunk claims 0x0FCC, 4044 more, so the next chunk starts at
    // 4088. Its size field stays 0 and samples begin at 4096.
    std::memcpy(image.data() + 4088, "data", 4);
    for (std::size_t i = 0; i < 88000 && i < samples8k.size(); ++i) {
        // Full scale 1.0 would give 32768, which wraps to -32768 in 16 bits, so the upper clamp is
        // one step lower.
        const long v = std::lround(std::clamp(samples8k[i], -1.0f, 32767.0f / 32768.0f) * 32768.0f);
        image[4096 + 2 * i] = static_cast<uint8_t>(v & 0xFF);
        image[4096 + 2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    return image;
}

} // namespace harklet::server::testing
