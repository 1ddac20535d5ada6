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

// Offsets (t_ref - t_query, in frames) are biased so that they sort as
// unsigned numbers: a query frame is never more than this far in.
constexpr int64_t OFFSET_BIAS = 1 << 24;

// Stop-list limits follow the store's growth at most this often.
constexpr auto STOP_LIST_REFRESH = std::chrono::seconds(5);

// How many of the best-scoring tracks are looked at for the best and the
// runner-up; a track's own duplicates are rarely more.
constexpr std::size_t CANDIDATES_RESOLVED = 32;

struct Vote {
    uint64_t key; // track << 32 | offset bin
    uint32_t queryFrame;
};

struct TrackScore {
    uint32_t track;
    uint32_t score;
    uint32_t bin;       // the best bin
    uint32_t neighbour; // its better neighbour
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
void Matcher::scorePass(std::span<const float> samples, float speed, MatchDetail& detail) const {
    const std::vector<float> stretched =
        speed == 1.0f ? std::vector<float>() : resample(samples, params_.sampleRate, params_.sampleRate * speed);
    const std::span<const float> query = speed == 1.0f ? samples : std::span<const float>(stretched);
    std::vector<Landmark> landmarks = fingerprint(query, FingerprintMode::Query, params_);
    detail.queryLandmarks += static_cast<uint32_t>(landmarks.size());
    ++detail.passes;
    if (landmarks.empty())
        return;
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
    store_.lookup(hashes, [&](uint32_t hash, std::span<const Posting> postings) {
        detail.postingsRead += postings.size();
        if (postings.size() > limit)
            return;
        const auto range = std::equal_range(landmarks.begin(), landmarks.end(), Landmark{hash, 0},
                                            [](const Landmark& a, const Landmark& b) { return a.hash < b.hash; });
        for (auto q = range.first; q != range.second; ++q)
            for (Posting p : postings) {
                const int64_t offset = static_cast<int64_t>(postingFrame(p)) - q->frame + OFFSET_BIAS;
                const uint64_t bin = static_cast<uint64_t>(offset) / framesPerBin;
                votes.push_back({static_cast<uint64_t>(postingTrack(p)) << 32 | bin, q->frame});
            }
    });
    if (votes.empty())
        return;
    std::sort(votes.begin(), votes.end(), [](const Vote& a, const Vote& b) { return a.key < b.key; });

    // Per track: the bin with the most votes plus its better neighbour.
    std::vector<TrackScore> tracks;
    for (std::size_t i = 0; i < votes.size();) {
        const uint32_t track = static_cast<uint32_t>(votes[i].key >> 32);
        TrackScore best{track, 0, 0, 0};
        uint32_t previousBin = 0, previousCount = 0;
        while (i < votes.size() && static_cast<uint32_t>(votes[i].key >> 32) == track) {
            const uint32_t bin = static_cast<uint32_t>(votes[i].key);
            std::size_t j = i;
            while (j < votes.size() && votes[j].key == votes[i].key)
                ++j;
            const uint32_t count = static_cast<uint32_t>(j - i);
            uint32_t nextCount = 0;
            if (j < votes.size() && votes[j].key == votes[i].key + 1) {
                std::size_t k = j;
                while (k < votes.size() && votes[k].key == votes[j].key)
                    ++k;
                nextCount = static_cast<uint32_t>(k - j);
            }
            const uint32_t before = (previousCount && previousBin + 1 == bin) ? previousCount : 0;
            const uint32_t neighbour = std::max(before, nextCount);
            if (count + neighbour > best.score)
                best = {track, count + neighbour, bin, neighbour == before && before ? bin - 1 : bin + 1};
            previousBin = bin;
            previousCount = count;
            i = j;
        }
        tracks.push_back(best);
    }
    const std::size_t resolved = std::min(CANDIDATES_RESOLVED, tracks.size());
    std::partial_sort(tracks.begin(), tracks.begin() + static_cast<std::ptrdiff_t>(resolved), tracks.end(),
                      [](const TrackScore& a, const TrackScore& b) {
                          return a.score > b.score || (a.score == b.score && a.track < b.track);
                      });

    auto candidateOf = [&](const TrackScore& t) {
        MatchCandidate c;
        c.track = t.track;
        c.score = t.score;
        c.speed = speed;
        // Distinct seconds of the query that vote for the winning bins, and
        // their mean offset.
        const uint64_t base = static_cast<uint64_t>(t.track) << 32;
        const uint64_t lo = base | std::min(t.bin, t.neighbour), hi = base | std::max(t.bin, t.neighbour);
        auto first = std::lower_bound(votes.begin(), votes.end(), lo, [](const Vote& v, uint64_t k) { return v.key < k; });
        std::vector<bool> seconds;
        double offsetSum = 0;
        uint32_t n = 0;
        for (auto v = first; v != votes.end() && v->key <= hi; ++v) {
            const uint32_t second = v->queryFrame / params_.framesPerSecond();
            if (second >= seconds.size())
                seconds.resize(second + 1, false);
            seconds[second] = true;
            offsetSum += static_cast<double>(static_cast<uint32_t>(v->key)) * framesPerBin - OFFSET_BIAS;
            ++n;
        }
        c.alignedSeconds = static_cast<uint32_t>(std::count(seconds.begin(), seconds.end(), true));
        // The bin's middle, in the track's time.
        const double offsetFrames = (n ? offsetSum / n : 0.0) + framesPerBin / 2.0;
        c.offsetMs = static_cast<int64_t>(std::llround(offsetFrames * params_.frameMs()));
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
        return;
    const bool accepted = accepts(*best, runnerUp);
    // A pass that is accepted, or scores higher than what was seen, wins.
    if ((accepted && !detail.accepted) || (!detail.accepted && (!detail.best || best->score > detail.best->score))) {
        detail.best = best;
        detail.runnerUp = runnerUp;
        detail.accepted = accepted;
    }
}

MatchDetail Matcher::matchDetailed(std::span<const float> samples8k, SpeedPasses passes) const {
    MatchDetail detail;
    for (float speed : params_.speeds) {
        scorePass(samples8k, speed, detail);
        if (detail.accepted || passes == SpeedPasses::First)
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
