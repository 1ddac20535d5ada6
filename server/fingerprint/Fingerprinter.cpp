// Spectrogram peaks and their pairs. Long inputs are analysed in segments of
// whole seconds with a margin of the median window on each side, so that the
// spectrogram held per thread stays a few megabytes for a track of any length
// while the peaks are exactly those of one pass over the whole signal.
#include "server/fingerprint/Fingerprinter.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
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
std::mutex& plannerLock() {
    static std::mutex lock;
    return lock;
}

// A plan is made once per window size and kept for the life of the process.
class FftPlan {
public:
    explicit FftPlan(uint32_t size) : size_(size) {
        std::lock_guard lock(plannerLock());
        std::unique_ptr<float, FftwFree> in(fftwf_alloc_real(size));
        std::unique_ptr<fftwf_complex, FftwFree> out(fftwf_alloc_complex(size / 2 + 1));
        plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in.get(), out.get(), FFTW_ESTIMATE);
    }
    ~FftPlan() {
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

const FftPlan& planFor(uint32_t size) {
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
    std::vector<float> power;    // frames x bins (only the analysed bin range)
    std::vector<float> binMax;   // max over +-peakBins
    std::vector<float> column;
    std::vector<float> prefix, suffix;

    void prepare(uint32_t size) {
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

Workspace& workspace() {
    thread_local Workspace w;
    return w;
}

struct Candidate {
    uint32_t frame;
    uint32_t bin;
    float magnitude;
    float prominence; // above the running median of its bin
};

struct ModeValues {
    float thresholdDb;
    uint32_t peaksPerSecond;
    uint32_t fanOut;
};

ModeValues modeValues(FingerprintMode mode, const FingerprintParams& p) {
    if (mode == FingerprintMode::Index)
        return {p.indexThresholdDb, p.indexPeaksPerSecond, p.indexFanOut};
    return {p.queryThresholdDb, p.queryPeaksPerSecond, p.queryFanOut};
}

// Running maximum over +-radius of x[0, n) into y (van Herk / Gil-Werman:
// prefix and suffix maxima of blocks of 2 x radius + 1, three comparisons per
// value whatever the radius).
void runningMax(const float* x, float* y, uint32_t n, uint32_t radius, std::vector<float>& prefix,
                std::vector<float>& suffix) {
    const uint32_t k = 2 * radius + 1;
    prefix.resize(n);
    suffix.resize(n);
    for (uint32_t blockStart = 0; blockStart < n; blockStart += k) {
        const uint32_t blockEnd = std::min(n, blockStart + k);
        prefix[blockStart] = x[blockStart];
        for (uint32_t i = blockStart + 1; i < blockEnd; ++i)
            prefix[i] = std::max(prefix[i - 1], x[i]);
        suffix[blockEnd - 1] = x[blockEnd - 1];
        for (uint32_t i = blockEnd - 1; i-- > blockStart;)
            suffix[i] = std::max(suffix[i + 1], x[i]);
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t a = i > radius ? i - radius : 0;
        const uint32_t b = std::min(n - 1, i + radius);
        y[i] = std::max(suffix[a], prefix[b]);
    }
}

// Candidate peaks of frames [coreBegin, coreEnd), analysing
// [coreBegin - margin, coreEnd + margin) clipped to the signal. Everything is
// compared as power: the maximum and the median are the same in power as in
// decibels, so logarithms are only taken for the few candidates.
void segmentPeaks(std::span<const float> samples, float mean, uint32_t totalFrames, uint32_t coreBegin,
                  uint32_t coreEnd, const FingerprintParams& p, float thresholdDb,
                  std::vector<Candidate>& out) {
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

    w.power.resize(static_cast<std::size_t>(frames) * bins);
    w.binMax.resize(w.power.size());
    for (uint32_t f = 0; f < frames; ++f) {
        const float* src = samples.data() + static_cast<std::size_t>(first + f) * p.hop;
        float* dst = w.frame.get();
        for (uint32_t n = 0; n < p.windowSize; ++n)
            dst[n] = (src[n] - mean) * w.window[n];
        plan.execute(dst, w.spectrum.get());
        float* row = &w.power[static_cast<std::size_t>(f) * bins];
        const fftwf_complex* spectrum = w.spectrum.get() + binLo;
        for (uint32_t b = 0; b < bins; ++b)
            row[b] = spectrum[b][0] * spectrum[b][0] + spectrum[b][1] * spectrum[b][1] + POWER_FLOOR;
        runningMax(row, &w.binMax[static_cast<std::size_t>(f) * bins], bins, p.peakBins, w.prefix, w.suffix);
    }

    const float thresholdRatio = std::pow(10.0f, thresholdDb / 10.0f);
    const float minimumPower = POWER_FLOOR * thresholdRatio;
    const uint32_t coreLo = coreBegin - first, coreHi = coreEnd - first;
    w.column.resize(2 * medianFrames + 1);
    for (uint32_t f = coreLo; f < coreHi; ++f) {
        const uint32_t lo = f > p.peakFrames ? f - p.peakFrames : 0;
        const uint32_t hi = std::min(frames - 1, f + p.peakFrames);
        const float* row = &w.power[static_cast<std::size_t>(f) * bins];
        const float* rowMax = &w.binMax[static_cast<std::size_t>(f) * bins];
        for (uint32_t bin = lowBin; bin <= highBin; ++bin) {
            const uint32_t b = bin - binLo;
            const float v = row[b];
            // Few values are the maximum of their own frame's bins; only
            // those are compared along the frames.
            if (v < rowMax[b] || v <= minimumPower)
                continue;
            bool isPeak = true;
            for (uint32_t g = lo; g <= hi && isPeak; ++g)
                isPeak = w.binMax[static_cast<std::size_t>(g) * bins + b] <= v;
            if (!isPeak)
                continue;
            // The median of this bin over +-medianMs: only needed at the few
            // local maxima, so it is taken exactly there.
            const uint32_t mlo = f > medianFrames ? f - medianFrames : 0;
            const uint32_t mhi = std::min(frames - 1, f + medianFrames);
            const uint32_t n = mhi - mlo + 1;
            for (uint32_t g = 0; g < n; ++g)
                w.column[g] = w.power[static_cast<std::size_t>(mlo + g) * bins + b];
            auto mid = w.column.begin() + n / 2;
            std::nth_element(w.column.begin(), mid, w.column.begin() + n);
            if (v >= *mid * thresholdRatio)
                out.push_back({first + f, bin, 10.0f * std::log10(v), 10.0f * std::log10(v / *mid)});
        }
    }
}

// Keeps the loudest `perSecond` candidates in every whole second (a
// proportional share in a last, partial second). Loudness, not height above
// the median, decides: added noise lifts the medians but leaves the loudest
// peaks loudest, so index and noisy query keep the same ones.
// Candidates arrive by frame.
std::vector<Peak> thin(std::vector<Candidate>& candidates, uint32_t framesPerSecond, uint32_t perSecond,
                       uint32_t totalFrames) {
    std::vector<Peak> peaks;
    std::size_t begin = 0;
    while (begin < candidates.size()) {
        const uint32_t second = candidates[begin].frame / framesPerSecond;
        std::size_t end = begin;
        while (end < candidates.size() && candidates[end].frame / framesPerSecond == second)
            ++end;
        const uint32_t secondStart = second * framesPerSecond;
        const uint32_t framesInSecond = std::min(framesPerSecond, totalFrames - secondStart);
        const std::size_t keep = (static_cast<std::size_t>(perSecond) * framesInSecond + framesPerSecond - 1) /
                                 framesPerSecond;
        auto first = candidates.begin() + static_cast<std::ptrdiff_t>(begin);
        auto last = candidates.begin() + static_cast<std::ptrdiff_t>(end);
        if (static_cast<std::size_t>(last - first) > keep) {
            std::nth_element(first, first + static_cast<std::ptrdiff_t>(keep), last,
                             [](const Candidate& a, const Candidate& b) {
                                 return a.magnitude > b.magnitude ||
                                        (a.magnitude == b.magnitude &&
                                         (a.frame < b.frame || (a.frame == b.frame && a.bin < b.bin)));
                             });
            last = first + static_cast<std::ptrdiff_t>(keep);
        }
        for (auto it = first; it != last; ++it)
            peaks.push_back({it->frame, it->bin, it->magnitude});
        begin = end;
    }
    std::sort(peaks.begin(), peaks.end(),
              [](const Peak& a, const Peak& b) { return a.frame < b.frame || (a.frame == b.frame && a.bin < b.bin); });
    return peaks;
}

} // namespace

uint32_t packHash(uint32_t f1, int32_t df, uint32_t dt, const FingerprintParams& params) {
    return ((f1 - params.hashFirstBin) & 0x1FFu) << 15 | (static_cast<uint32_t>(df) & 0xFFu) << 7 | (dt & 0x7Fu);
}

std::vector<Peak> findPeaks(std::span<const float> samples8k, FingerprintMode mode, const FingerprintParams& params) {
    if (samples8k.size() < params.windowSize || params.hop == 0)
        return {};
    const ModeValues mv = modeValues(mode, params);
    const uint32_t totalFrames = static_cast<uint32_t>((samples8k.size() - params.windowSize) / params.hop + 1);
    // DC is removed over the whole signal, so a segment's result does not
    // depend on where the segments fall.
    const double sum = std::accumulate(samples8k.begin(), samples8k.end(), 0.0);
    const float mean = static_cast<float>(sum / static_cast<double>(samples8k.size()));

    const uint32_t fps = params.framesPerSecond();
    const uint32_t segmentFrames = SEGMENT_SECONDS * fps;
    std::vector<Candidate> candidates;
    for (uint32_t begin = 0; begin < totalFrames; begin += segmentFrames)
        segmentPeaks(samples8k, mean, totalFrames, begin, std::min(totalFrames, begin + segmentFrames), params,
                     mv.thresholdDb, candidates);
    return thin(candidates, fps, mv.peaksPerSecond, totalFrames);
}

std::vector<Landmark> fingerprint(std::span<const float> samples8k, FingerprintMode mode,
                                  const FingerprintParams& params) {
    const std::vector<Peak> peaks = findPeaks(samples8k, mode, params);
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

} // namespace harklet::server
