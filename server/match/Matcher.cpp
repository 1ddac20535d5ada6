// Scoring by offset histograms. Every hit of a query landmark on a posting
// votes for (track, offset bin); the votes are sorted rather than hashed,
// which for the few thousand to few hundred thousand hits of a query is the
// cheapest exact count. Only the best few tracks are resolved to their
// duplicate groups.
#include "server/match/Matcher.h"

#include "server/audio/Resampler.h"
#include "server/fingerprint/Fingerprinter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace harklet::server {

namespace {

// Stop-list limits follow the store's growth at most this often.
constexpr auto STOP_LIST_REFRESH = std::chrono::seconds(5);

// How many of the best-scoring tracks are looked at again with the drift
// slopes, and for the best and the runner-up; a track's own duplicates are
// rarely more.
constexpr std::size_t CANDIDATES_RESOLVED = 32;

struct Vote {
    uint32_t track;
    int32_t offset;      // t_ref - t_query, frames
    uint32_t queryFrame; // t_query
};

// The best pair of adjacent offset bins of one track's votes, after taking
// `slope` x t_query off every offset (a query a little faster than its speed
// pass drifts by that many frames per frame).
struct Alignment {
    uint32_t score = 0;
    int64_t bin = 0; // the pair is bin and bin + 1
    float slope = 0;
};

int64_t binOf(double correctedOffset, uint32_t framesPerBin) {
    return static_cast<int64_t>(std::floor(correctedOffset / framesPerBin));
}

Alignment align(std::span<const Vote> votes, float slope, uint32_t framesPerBin, std::vector<int64_t>& bins) {
    bins.resize(votes.size());
    for (std::size_t i = 0; i < votes.size(); ++i)
        bins[i] = binOf(votes[i].offset - static_cast<double>(slope) * votes[i].queryFrame, framesPerBin);
    // Votes arrive sorted by offset, so without a slope the bins are sorted.
    if (slope != 0.0f)
        std::sort(bins.begin(), bins.end());
    Alignment best;
    best.slope = slope;
    int64_t previousBin = 0;
    uint32_t previousCount = 0;
    for (std::size_t i = 0; i < bins.size();) {
        std::size_t j = i;
        while (j < bins.size() && bins[j] == bins[i])
            ++j;
        const uint32_t count = static_cast<uint32_t>(j - i);
        const uint32_t before = (previousCount && previousBin + 1 == bins[i]) ? previousCount : 0;
        if (before + count > best.score) {
            best.score = before + count;
            best.bin = before ? bins[i] - 1 : bins[i];
        }
        previousBin = bins[i];
        previousCount = count;
        i = j;
    }
    return best;
}

struct TrackScore {
    uint32_t track;
    std::span<const Vote> votes;
    Alignment alignment;
};

} // namespace

Matcher::Matcher(const PostingStore& store, const FingerprintParams& params, GroupOf groupOf)
    : store_(store), params_(params), groupOf_(std::move(groupOf)) {}

uint64_t Matcher::stopLimit() const {
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const int64_t refreshed = stopLimitTime_.load(std::memory_order_acquire);
    if (refreshed == 0 || now - refreshed > std::chrono::nanoseconds(STOP_LIST_REFRESH).count()) {
        const StoreCounts counts = store_.counts();
        const double mean = counts.hashes ? static_cast<double>(counts.postings) / counts.hashes : 0.0;
        const uint64_t limit =
            std::max<uint64_t>(params_.stopListMinimum, static_cast<uint64_t>(mean * params_.stopListFactor));
        stopLimit_.store(limit, std::memory_order_relaxed);
        stopLimitTime_.store(now, std::memory_order_release);
        return limit;
    }
    return stopLimit_.load(std::memory_order_relaxed);
}

bool Matcher::accepts(const MatchCandidate& best, const std::optional<MatchCandidate>& runnerUp) const {
    const double runner = runnerUp ? runnerUp->score : 0.0;
    return best.score >= params_.acceptMinScore &&
           best.score >= params_.acceptRunnerUpRatio * runner + params_.acceptRunnerUpMargin &&
           best.alignedSeconds >= params_.acceptMinSeconds;
}

// One speed pass: the best candidate and the best of another group.
std::vector<Landmark> Matcher::landmarksAt(std::span<const float> samples, std::span<const Peak> peaks, float speed,
                                           Analysis analysis) const {
    if (speed == 1.0f)
        return pairPeaks(peaks, FingerprintMode::Query, params_);
    if (analysis == Analysis::Scaled)
        return pairPeaks(scalePeaks(peaks, speed, params_), FingerprintMode::Query, params_);
    return fingerprint(resample(samples, params_.sampleRate, params_.sampleRate * speed), FingerprintMode::Query, params_);
}

uint32_t Matcher::scorePass(std::vector<Landmark> landmarks, float speed, PassUse use, MatchDetail& detail) const {
    detail.queryLandmarks += static_cast<uint32_t>(landmarks.size());
    ++detail.passes;
    if (landmarks.empty())
        return 0;
    std::sort(landmarks.begin(), landmarks.end(),
              [](const Landmark& a, const Landmark& b) { return a.hash < b.hash || (a.hash == b.hash && a.frame < b.frame); });
    std::vector<uint32_t> hashes;
    hashes.reserve(landmarks.size());
    for (const Landmark& l : landmarks)
        if (hashes.empty() || hashes.back() != l.hash)
            hashes.push_back(l.hash);

    const uint64_t limit = stopLimit();
    const uint32_t framesPerBin = std::max<uint32_t>(
        1, static_cast<uint32_t>(std::lround(params_.histogramBinMs / params_.frameMs())));
    std::vector<Vote> votes;
    store_.lookupUpTo(hashes, limit, [&](uint32_t hash, std::span<const Posting> postings) {
        detail.postingsRead += postings.size();
        if (postings.size() > limit)
            return;
        const auto range = std::equal_range(landmarks.begin(), landmarks.end(), Landmark{hash, 0},
                                            [](const Landmark& a, const Landmark& b) { return a.hash < b.hash; });
        for (auto q = range.first; q != range.second; ++q)
            for (Posting p : postings)
                votes.push_back({postingTrack(p), static_cast<int32_t>(postingFrame(p)) - static_cast<int32_t>(q->frame),
                                 q->frame});
    });
    if (votes.empty())
        return 0;
    std::sort(votes.begin(), votes.end(), [](const Vote& a, const Vote& b) {
        return a.track < b.track || (a.track == b.track && a.offset < b.offset);
    });

    // Every track at no drift; then the best few at every drift slope.
    std::vector<int64_t> bins;
    std::vector<TrackScore> tracks;
    for (std::size_t i = 0; i < votes.size();) {
        std::size_t j = i;
        while (j < votes.size() && votes[j].track == votes[i].track)
            ++j;
        const std::span<const Vote> trackVotes(votes.data() + i, j - i);
        // A track needs two votes in a pair of bins to be anything at all.
        if (trackVotes.size() >= 2)
            tracks.push_back({votes[i].track, trackVotes, align(trackVotes, 0.0f, framesPerBin, bins)});
        i = j;
    }
    auto byScore = [](const TrackScore& a, const TrackScore& b) {
        return a.alignment.score > b.alignment.score || (a.alignment.score == b.alignment.score && a.track < b.track);
    };
    const std::size_t resolved = std::min(CANDIDATES_RESOLVED, tracks.size());
    std::partial_sort(tracks.begin(), tracks.begin() + static_cast<std::ptrdiff_t>(resolved), tracks.end(), byScore);
    for (std::size_t i = 0; i < resolved; ++i)
        for (float slope : params_.driftSlopes) {
            const Alignment a = align(tracks[i].votes, slope, framesPerBin, bins);
            if (a.score > tracks[i].alignment.score)
                tracks[i].alignment = a;
        }
    std::sort(tracks.begin(), tracks.begin() + static_cast<std::ptrdiff_t>(resolved), byScore);

    auto candidateOf = [&](const TrackScore& t) {
        MatchCandidate c;
        c.track = t.track;
        c.score = t.alignment.score;
        c.speed = speed;
        // Distinct seconds of the query that vote for the winning bins, and
        // their mean offset: where in the track the query starts.
        std::vector<bool> seconds;
        double offsetSum = 0;
        uint32_t n = 0;
        for (const Vote& v : t.votes) {
            const double corrected = v.offset - static_cast<double>(t.alignment.slope) * v.queryFrame;
            const int64_t bin = binOf(corrected, framesPerBin);
            if (bin != t.alignment.bin && bin != t.alignment.bin + 1)
                continue;
            const uint32_t second = v.queryFrame / params_.framesPerSecond();
            if (second >= seconds.size())
                seconds.resize(second + 1, false);
            seconds[second] = true;
            offsetSum += corrected;
            ++n;
        }
        c.alignedSeconds = static_cast<uint32_t>(std::count(seconds.begin(), seconds.end(), true));
        c.offsetMs = static_cast<int64_t>(std::llround((n ? offsetSum / n : 0.0) * params_.frameMs()));
        return c;
    };

    std::optional<MatchCandidate> best, runnerUp;
    std::optional<uint32_t> bestGroup;
    for (std::size_t i = 0; i < resolved && !runnerUp; ++i) {
        const std::optional<uint32_t> group = groupOf_(tracks[i].track);
        if (!group)
            continue; // no longer in the catalogue
        if (!best) {
            best = candidateOf(tracks[i]);
            bestGroup = group;
        } else if (*group != *bestGroup) {
            runnerUp = candidateOf(tracks[i]);
        }
    }
    if (!best)
        return 0;
    if (use == PassUse::Ranking)
        return best->score;
    const bool accepted = accepts(*best, runnerUp);
    // A pass that is accepted, or scores higher than what was seen, wins.
    if ((accepted && !detail.accepted) || (!detail.accepted && (!detail.best || best->score > detail.best->score))) {
        detail.best = best;
        detail.runnerUp = runnerUp;
        detail.accepted = accepted;
    }
    return best->score;
}

MatchDetail Matcher::matchDetailed(std::span<const float> samples8k, SpeedPasses passes) const {
    MatchDetail detail;
    if (params_.speeds.empty())
        return detail;
    const std::vector<Peak> peaks = findPeaks(samples8k, FingerprintMode::Query, params_);
    scorePass(landmarksAt(samples8k, peaks, params_.speeds[0], Analysis::Full), params_.speeds[0], PassUse::Accepting,
              detail);
    if (detail.accepted || passes == SpeedPasses::First)
        return detail;
    // The other speeds cheaply, from the first pass's peaks moved in time and
    // frequency, only to rank them; then the best of them analysed afresh,
    // which finds more of the index's peaks than moving them does. Only full
    // analyses may be accepted, so that the many cheap passes give no more
    // chances to a false match.
    std::vector<std::pair<uint32_t, float>> ranked;
    for (std::size_t i = 1; i < params_.speeds.size(); ++i) {
        const float speed = params_.speeds[i];
        ranked.emplace_back(
            scorePass(landmarksAt(samples8k, peaks, speed, Analysis::Scaled), speed, PassUse::Ranking, detail), speed);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < ranked.size() && i < params_.reanalysedSpeeds; ++i) {
        scorePass(landmarksAt(samples8k, peaks, ranked[i].second, Analysis::Full), ranked[i].second,
                  PassUse::Accepting, detail);
        if (detail.accepted)
            break;
    }
    return detail;
}

std::optional<MatchResult> Matcher::match(std::span<const float> samples8k, SpeedPasses passes) const {
    const MatchDetail detail = matchDetailed(samples8k, passes);
    if (!detail.accepted)
        return std::nullopt;
    return MatchResult{*detail.best, detail.runnerUp};
}

} // namespace harklet::server
