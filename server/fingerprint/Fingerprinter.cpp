// Spectrogram peaks and their pairs. Long inputs are analysed in segments of
// whole seconds with a margin of the median window on each side, so that the
// spectrogram held per thread stays a few megabytes for a track of any length
// while the peaks are exactly those of one pass over the whole signal.
#include "server/fingerprint/Fingerprinter.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>

namespace harklet::server {

namespace {

constexpr uint32_t SEGMENT_SECONDS = 16;
constexpr float POWER_FLOOR = 1e-10f; // -100 dB: silence stays a flat floor

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

// The FFTW planner is not thread-safe; executing a plan on other arrays of
// the same alignment is.
std::mutex& plannerLock()
{
    static std::mutex lock;
    return lock;
}

// A plan is made once per window size and kept for the life of the process.
class FftPlan {
public:
    explicit FftPlan(uint32_t size) : size_(size)
    {
        std::lock_guard lock(plannerLock());
        std::unique_ptr<float, FftwFree> in(fftwf_alloc_real(size));
        std::unique_ptr<fftwf_complex, FftwFree> out(fftwf_alloc_complex(size / 2 + 1));
        plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in.get(), out.get(), FFTW_ESTIMATE);
    }
    ~FftPlan()
    {
        std::lock_guard lock(plannerLock());
        fftwf_destroy_plan(plan_);
    }
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;

    uint32_t size() const { return size_; }
    void execute(float* in, fftwf_complex* out) const { fftwf_execute_dft_r2c(plan_, in, out); }

private:
    uint32_t size_;
    fftwf_plan plan_;
};

const FftPlan& planFor(uint32_t size)
{
    static std::mutex lock;
    static std::vector<std::unique_ptr<FftPlan>> plans;
    std::lock_guard guard(lock);
    for (const auto& p : plans)
        if (p->size() == size)
            return *p;
    plans.push_back(std::make_unique<FftPlan>(size));
    return *plans.back();
}

// Per-thread buffers, kept between calls so that fingerprinting many tracks
// on one thread allocates only when a larger segment is first met.
struct Workspace {
    std::unique_ptr<float, FftwFree> frame;
    std::unique_ptr<fftwf_complex, FftwFree> spectrum;
    uint32_t fftSize = 0;
    std::vector<float> window;
    std::vector<float> power;   // a ring of frames x bins (only the analysed bin range)
    std::vector<float> binMax;  // one second's max over +-peakBins, then over +-peakFrames
    std::vector<float> scratch; // the running maxima's doubling passes
    std::vector<float> column;
    std::vector<uint8_t> flags; // local maxima of one frame's band, padded to whole words

    void prepare(uint32_t size)
    {
        if (fftSize == size)
            return;
        frame.reset(fftwf_alloc_real(size));
        spectrum.reset(fftwf_alloc_complex(size / 2 + 1));
        window.resize(size);
        for (uint32_t n = 0; n < size; ++n)
            window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * n / size));
        fftSize = size;
    }
};

Workspace& workspace()
{
    thread_local Workspace w;
    return w;
}

struct Candidate {
    uint32_t frame;
    uint32_t bin;
    float power;
};

struct ModeValues {
    float thresholdDb;
    uint32_t peaksPerSecond;
    uint32_t fanOut;
};

ModeValues modeValues(FingerprintMode mode, const FingerprintParams& p)
{
    if (mode == FingerprintMode::INDEX)
        return {p.indexThresholdDb, p.indexPeaksPerSecond, p.indexFanOut};
    return {p.queryThresholdDb, p.queryPeaksPerSecond, p.queryFanOut};
}

// Running maximum over +-radius of `count` items spaced `stride` floats
// apart, each item `width` floats wide (a bin, or a whole frame's row):
// y[i] = max x[i - radius .. i + radius], clipped to the ends. Windows of
// 2, 4, 8 ... items are built by doubling, and the wanted window is two
// overlapping power-of-two windows, so every pass is a plain elementwise
// maximum that the compiler vectorises. Power is never negative, so zero
// padding stands for "nothing there".
void runningMax(const float* x, float* y, uint32_t count, uint32_t width, uint32_t radius, std::vector<float>& scratch)
{
    const uint32_t span = 2 * radius + 1;
    const std::size_t padded = static_cast<std::size_t>(count) + 2 * radius;
    const std::size_t pad = static_cast<std::size_t>(radius) * width, body = static_cast<std::size_t>(count) * width;
    // Only the pads are cleared: the body is overwritten at once.
    scratch.resize(padded * width);
    std::fill_n(scratch.begin(), pad, 0.0f);
    std::copy_n(x, body, scratch.begin() + static_cast<std::ptrdiff_t>(pad));
    std::fill_n(scratch.begin() + static_cast<std::ptrdiff_t>(pad + body), pad, 0.0f);
    float* a = scratch.data();
    uint32_t w = 1;
    for (; 2 * w <= span; w *= 2) {
        // a[i] = max(a[i], a[i + w]), ascending, so a[i + w] is still the
        // previous pass's value when it is read.
        const std::size_t n = (padded - w) * width, shift = static_cast<std::size_t>(w) * width;
        for (std::size_t i = 0; i < n; ++i)
            a[i] = std::max(a[i], a[i + shift]);
    }
    // Now a[i] is the maximum of padded items [i, i + w).
    const std::size_t tail = static_cast<std::size_t>(span - w) * width;
    const std::size_t n = static_cast<std::size_t>(count) * width;
    for (std::size_t i = 0; i < n; ++i)
        y[i] = std::max(a[i], a[i + tail]);
}

// flags[b] = 1 where row[b] is its neighbourhood's maximum and above the
// floor. Restrict: a byte store could otherwise alias the floats, which
// keeps the compiler from vectorising.
void markMaxima(const float* __restrict row, const float* __restrict localMax, float minimumPower, uint32_t n,
                uint8_t* __restrict flags)
{
    for (uint32_t b = 0; b < n; ++b)
        flags[b] = static_cast<uint8_t>((row[b] >= localMax[b]) & (row[b] > minimumPower));
}

// The peaks of frames [coreBegin, coreEnd), analysing
// [coreBegin - margin, coreEnd + margin) clipped to the signal; the core is
// whole seconds. Everything is compared as power: the maximum and the median
// are the same in power as in decibels, so logarithms are only taken for the
// few peaks kept.
void segmentPeaks(std::span<const float> samples, float mean, uint32_t totalFrames, uint32_t coreBegin,
                  uint32_t coreEnd, const FingerprintParams& p, const ModeValues& mode, std::vector<Peak>& out)
{
    Workspace& w = workspace();
    w.prepare(p.windowSize);
    const FftPlan& plan = planFor(p.windowSize);

    const uint32_t medianFrames = static_cast<uint32_t>(std::lround(p.medianMs / p.frameMs()));
    const uint32_t margin = std::max(medianFrames, p.peakFrames);
    const uint32_t first = coreBegin > margin ? coreBegin - margin : 0;
    const uint32_t last = std::min(totalFrames, coreEnd + margin);
    const uint32_t frames = last - first;

    // Bins analysed: the band plus the neighbourhood that judges its edges.
    const uint32_t nyquistBin = p.windowSize / 2;
    const uint32_t lowBin = p.lowBin(), highBin = std::min(p.highBin(), nyquistBin);
    const uint32_t binLo = lowBin > p.peakBins ? lowBin - p.peakBins : 0;
    const uint32_t binHi = std::min(nyquistBin, highBin + p.peakBins);
    const uint32_t bins = binHi - binLo + 1;

    // The power spectrogram is computed a second ahead of the one being
    // judged and kept only as far back as a second's maxima and medians
    // reach: a ring of a second and two margins of rows, not the whole
    // segment (which for a 16 s segment was megabytes per thread).
    const uint32_t fps = p.framesPerSecond();
    // (A row either side more: the peak's place between frames reads the
    // rows beside it, whatever the margin.)
    const uint32_t ringRows = std::min(frames, fps + 2 * margin + 3);
    w.power.resize(static_cast<std::size_t>(ringRows) * bins);
    auto powerRow = [&](uint32_t f) { return &w.power[static_cast<std::size_t>(f % ringRows) * bins]; };
    uint32_t computed = 0;
    auto computeUpTo = [&](uint32_t end) {
        for (; computed < end; ++computed) {
            const float* src = samples.data() + static_cast<std::size_t>(first + computed) * p.hop;
            float* dst = w.frame.get();
            for (uint32_t n = 0; n < p.windowSize; ++n)
                dst[n] = (src[n] - mean) * w.window[n];
            plan.execute(dst, w.spectrum.get());
            float* row = powerRow(computed);
            const fftwf_complex* spectrum = w.spectrum.get() + binLo;
            for (uint32_t b = 0; b < bins; ++b)
                row[b] = spectrum[b][0] * spectrum[b][0] + spectrum[b][1] * spectrum[b][1] + POWER_FLOOR;
        }
    };

    const float thresholdRatio = std::pow(10.0f, mode.thresholdDb / 10.0f);
    const float minimumPower = POWER_FLOOR * thresholdRatio;
    w.column.resize(2 * medianFrames + 1);
    const uint32_t bandBins = highBin >= lowBin ? highBin - lowBin + 1 : 0;
    w.flags.assign((bandBins + 7) / 8 * 8, 0);
    std::vector<Candidate> candidates;
    for (uint32_t secondStart = coreBegin; secondStart < coreEnd; secondStart += fps) {
        const uint32_t secondEnd = std::min(coreEnd, secondStart + fps);
        candidates.clear();
        // The neighbourhood maximum of this second's frames, which is
        // separable: bins first, then frames, the latter whole rows at a
        // time. A second at a time keeps it a few hundred kilobytes.
        const uint32_t rowsBegin = secondStart - first, rowsEnd = secondEnd - first;
        const uint32_t maxBegin = rowsBegin > p.peakFrames ? rowsBegin - p.peakFrames : 0;
        const uint32_t maxEnd = std::min(frames, rowsEnd + p.peakFrames);
        // Every row this second reads lies within a margin and a row of it.
        computeUpTo(std::min(frames, rowsEnd + margin + 1));
        w.binMax.resize(static_cast<std::size_t>(maxEnd - maxBegin) * bins);
        for (uint32_t f = maxBegin; f < maxEnd; ++f)
            runningMax(powerRow(f), &w.binMax[static_cast<std::size_t>(f - maxBegin) * bins], bins, 1, p.peakBins,
                       w.scratch);
        runningMax(w.binMax.data(), w.binMax.data(), maxEnd - maxBegin, bins, p.peakFrames, w.scratch);
        for (uint32_t f = rowsBegin; f < rowsEnd; ++f) {
            const float* row = powerRow(f) + (lowBin - binLo);
            const float* localMax = &w.binMax[static_cast<std::size_t>(f - maxBegin) * bins] + (lowBin - binLo);
            // About one cell in a few hundred is a local maximum: the test is
            // made for the whole row without branches (vectorised), and only
            // the words of flags that hold one are looked into.
            markMaxima(row, localMax, minimumPower, bandBins, w.flags.data());
            for (uint32_t word = 0; word < bandBins; word += 8) {
                uint64_t any;
                std::memcpy(&any, &w.flags[word], sizeof any);
                if (any == 0)
                    continue;
                for (uint32_t b = word; b < word + 8; ++b)
                    if (w.flags[b])
                        candidates.push_back({first + f, lowBin + b, row[b]});
            }
        }
        // The loudest maxima first (added noise lifts the medians but leaves
        // the loudest peaks loudest, so index and noisy query keep the same
        // ones); the median test is only made for as many as are needed. A
        // last, partial second keeps a proportional share.
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.power > b.power ||
                   (a.power == b.power && (a.frame < b.frame || (a.frame == b.frame && a.bin < b.bin)));
        });
        const std::size_t keep =
            (static_cast<std::size_t>(mode.peaksPerSecond) * (secondEnd - secondStart) + fps - 1) / fps;
        std::size_t kept = 0;
        for (const Candidate& c : candidates) {
            if (kept == keep)
                break;
            // The median of this bin over +-medianMs.
            const uint32_t f = c.frame - first, b = c.bin - binLo;
            const uint32_t mlo = f > medianFrames ? f - medianFrames : 0;
            const uint32_t mhi = std::min(frames - 1, f + medianFrames);
            const uint32_t n = mhi - mlo + 1;
            // Along the ring from row mlo's slot, wrapping once at most.
            for (uint32_t g = 0, slot = mlo % ringRows; g < n; ++g, slot = slot + 1 == ringRows ? 0 : slot + 1)
                w.column[g] = w.power[static_cast<std::size_t>(slot) * bins + b];
            auto mid = w.column.begin() + n / 2;
            std::nth_element(w.column.begin(), mid, w.column.begin() + n);
            if (c.power >= *mid * thresholdRatio) {
                // The peak's frequency between bins, from a parabola through
                // the log power of its bin and both neighbours.
                const float* row = powerRow(f);
                float shift = 0.0f;
                if (b > 0 && b + 1 < bins) {
                    const float left = std::log(row[b - 1]), centre = std::log(row[b]), right = std::log(row[b + 1]);
                    const float curvature = left - 2 * centre + right;
                    if (curvature < 0)
                        shift = std::clamp(0.5f * (left - right) / curvature, -0.5f, 0.5f);
                }
                // And its time between frames, the same way along the bin.
                float frameShift = 0.0f;
                if (f > 0 && f + 1 < frames) {
                    const float before = std::log(powerRow(f - 1)[b]);
                    const float centre = std::log(row[b]);
                    const float after = std::log(powerRow(f + 1)[b]);
                    const float curvature = before - 2 * centre + after;
                    if (curvature < 0)
                        frameShift = std::clamp(0.5f * (before - after) / curvature, -0.5f, 0.5f);
                }
                out.push_back({c.frame, c.bin, 10.0f * std::log10(c.power), static_cast<float>(c.bin) + shift,
                               static_cast<float>(c.frame) + frameShift});
                ++kept;
            }
        }
    }
}

} // namespace

uint32_t packHash(uint32_t f1, int32_t df, uint32_t dt, const FingerprintParams& params)
{
    return ((f1 - params.hashFirstBin) & 0x1FFu) << 15 | (static_cast<uint32_t>(df) & 0xFFu) << 7 | (dt & 0x7Fu);
}

std::vector<Peak> findPeaks(std::span<const float> samples8k, FingerprintMode mode, const FingerprintParams& params)
{
    if (samples8k.size() < params.windowSize || params.hop == 0)
        return {};
    const ModeValues mv = modeValues(mode, params);
    const uint32_t totalFrames = static_cast<uint32_t>((samples8k.size() - params.windowSize) / params.hop + 1);
    // DC is removed over the whole signal, so a segment's result does not
    // depend on where the segments fall.
    const double sum = std::accumulate(samples8k.begin(), samples8k.end(), 0.0);
    const float mean = static_cast<float>(sum / static_cast<double>(samples8k.size()));

    const uint32_t segmentFrames = SEGMENT_SECONDS * params.framesPerSecond();
    std::vector<Peak> peaks;
    for (uint32_t begin = 0; begin < totalFrames; begin += segmentFrames)
        segmentPeaks(samples8k, mean, totalFrames, begin, std::min(totalFrames, begin + segmentFrames), params, mv,
                     peaks);
    std::sort(peaks.begin(), peaks.end(),
              [](const Peak& a, const Peak& b) { return a.frame < b.frame || (a.frame == b.frame && a.bin < b.bin); });
    return peaks;
}

std::vector<Peak> scalePeaks(std::span<const Peak> peaks, float speed, const FingerprintParams& params)
{
    std::vector<Peak> scaled;
    scaled.reserve(peaks.size());
    const uint32_t lowBin = params.lowBin(), highBin = params.highBin();
    for (const Peak& p : peaks) {
        const float exactBin = p.exactBin / speed;
        const long bin = std::lround(exactBin);
        if (bin < static_cast<long>(lowBin) || bin > static_cast<long>(highBin))
            continue;
        const float exactFrame = p.exactFrame * speed;
        scaled.push_back({static_cast<uint32_t>(std::lround(exactFrame)), static_cast<uint32_t>(bin), p.magnitude,
                          exactBin, exactFrame});
    }
    std::sort(scaled.begin(), scaled.end(),
              [](const Peak& a, const Peak& b) { return a.frame < b.frame || (a.frame == b.frame && a.bin < b.bin); });
    return scaled;
}

std::vector<Landmark> pairPeaks(std::span<const Peak> peaks, FingerprintMode mode, const FingerprintParams& params)
{
    const ModeValues mv = modeValues(mode, params);
    const uint32_t minDt = std::max<uint32_t>(1, params.minPairFrames());
    const uint32_t maxDt = std::min<uint32_t>(127, params.maxPairFrames());
    const int32_t maxDf = static_cast<int32_t>(std::min<uint32_t>(127, params.maxPairBins));

    std::vector<Landmark> landmarks;
    landmarks.reserve(peaks.size() * mv.fanOut);
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const Peak& a = peaks[i];
        uint32_t paired = 0;
        for (std::size_t j = i + 1; j < peaks.size() && paired < mv.fanOut; ++j) {
            const Peak& b = peaks[j];
            const uint32_t dt = b.frame - a.frame;
            if (dt > maxDt)
                break;
            const int32_t df = static_cast<int32_t>(b.bin) - static_cast<int32_t>(a.bin);
            if (dt < minDt || df < -maxDf || df > maxDf)
                continue;
            landmarks.push_back({packHash(a.bin, df, dt, params), a.frame});
            ++paired;
        }
    }
    return landmarks;
}

std::vector<Landmark> fingerprint(std::span<const float> samples8k, FingerprintMode mode,
                                  const FingerprintParams& params)
{
    return pairPeaks(findPeaks(samples8k, mode, params), mode, params);
}

} // namespace harklet::server
