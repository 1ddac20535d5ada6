// Scoring by offset histograms. Every hit of a query landmark on a posting
// votes for (track, offset bin); the votes are radix-sorted rather than
// hashed, which for the few thousand to few hundred thousand hits of a query
// is the cheapest exact count. Only the best few tracks are resolved to their
// duplicate groups. A query's postings are read from the store once, whatever
// number of speed passes share a hash, and the ranking passes of one stage in
// one call.
#include "server/match/Matcher.h"

#include "server/audio/Resampler.h"
#include "server/fingerprint/Fingerprinter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

namespace harklet::server {

namespace {

// Stop-list limits follow the store's growth at most this often.
constexpr auto STOP_LIST_REFRESH = std::chrono::seconds(5);

// How many of the best-scoring tracks are looked at again with the drift
// slopes, and for the best and the runner-up; a track's own duplicates are
// rarely more.
constexpr std::size_t CANDIDATES_RESOLVED = 32;

// A runner-up holds the same sound as the best when at least this share of
// its aligned hits are hits of query landmarks that align for the best too
// (an unrelated track's chance hits fall on other landmarks), and at least
// this share of all its votes align (a track that holds some of the query's
// hashes everywhere aligns them at every offset, and scores alike at all).
constexpr double SAME_SOUND_SHARE = 0.5;
constexpr double SAME_SOUND_CONCENTRATION = 0.05;

struct Vote {
    uint32_t track;
    int32_t offset;      // t_ref - t_query, frames
    uint32_t queryFrame; // t_query
    uint32_t hash;
};

// Sorts items by a 64-bit key, stably: a least-significant-digit radix sort
// over the span of bits on which the items differ (a query's votes differ in
// a track's few low bits and an offset's 16 or so), in as few digits of at
// most 12 bits as cover it, skipping a digit on which every item agrees.
// `varying` has every bit on which the keys differ (and may have more).
template <typename T, typename Key>
void radixSort(std::vector<T>& items, std::vector<T>& scratch, Key key, uint64_t varying)
{
    if (varying == 0)
        return;
    constexpr unsigned MOST_DIGIT_BITS = 12;
    const unsigned low = static_cast<unsigned>(std::countr_zero(varying));
    const unsigned width = 64 - static_cast<unsigned>(std::countl_zero(varying)) - low;
    const unsigned digits = (width + MOST_DIGIT_BITS - 1) / MOST_DIGIT_BITS;
    const unsigned digitBits = (width + digits - 1) / digits;
    const uint64_t digitMask = (uint64_t{1} << digitBits) - 1;
    scratch.resize(items.size());
    std::array<uint32_t, 1u << MOST_DIGIT_BITS> start;
    for (unsigned shift = low; shift < low + width; shift += digitBits) {
        if (((varying >> shift) & digitMask) == 0)
            continue;
        std::fill_n(start.begin(), digitMask + 1, 0u);
        for (const T& v : items)
            ++start[(key(v) >> shift) & digitMask];
        uint32_t sum = 0;
        for (uint64_t d = 0; d <= digitMask; ++d)
            sum += std::exchange(start[d], sum);
        for (const T& v : items)
            scratch[start[(key(v) >> shift) & digitMask]++] = v;
        items.swap(scratch);
    }
}

template <typename T, typename Key>
void radixSort(std::vector<T>& items, std::vector<T>& scratch, Key key)
{
    uint64_t all = ~uint64_t{0}, any = 0;
    for (const T& v : items) {
        all &= key(v);
        any |= key(v);
    }
    radixSort(items, scratch, key, all ^ any);
}

// What the votes span, gathered as they are made.
struct VoteSpan {
    uint32_t tracksAll = ~uint32_t{0}, tracksAny = 0;
    int32_t lowest = std::numeric_limits<int32_t>::max(), highest = std::numeric_limits<int32_t>::min();
    void add(uint32_t track, int32_t offset)
    {
        tracksAll &= track;
        tracksAny |= track;
        lowest = std::min(lowest, offset);
        highest = std::max(highest, offset);
    }
};

// Votes by track, then offset: the offset counted from the lowest one, in
// just the bits the offsets span, so that the key has no gap.
void sortVotes(std::vector<Vote>& votes, const VoteSpan& span, std::vector<Vote>& scratch)
{
    if (votes.empty())
        return;
    const int32_t lowest = span.lowest;
    const unsigned offsetBits =
        static_cast<unsigned>(std::bit_width(static_cast<uint32_t>(static_cast<int64_t>(span.highest) - lowest)));
    const uint64_t varying =
        static_cast<uint64_t>(span.tracksAll ^ span.tracksAny) << offsetBits | ((uint64_t{1} << offsetBits) - 1);
    radixSort(
        votes, scratch,
        [lowest, offsetBits](const Vote& v) {
            return static_cast<uint64_t>(v.track) << offsetBits |
                   static_cast<uint32_t>(static_cast<int64_t>(v.offset) - lowest);
        },
        varying);
}

// The best pair of adjacent offset bins of one track's votes, after taking
// `slope` x t_query off every offset (a query a little faster than its speed
// pass drifts by that many frames per frame).
struct Alignment {
    uint32_t score = 0;
    int64_t bin = 0; // the pair is bin and bin + 1
    float slope = 0;
};

int64_t binOf(double correctedOffset, uint32_t framesPerBin)
{
    return static_cast<int64_t>(std::floor(correctedOffset / framesPerBin));
}

Alignment align(std::span<const Vote> votes, float slope, uint32_t framesPerBin, std::vector<int64_t>& bins)
{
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

// A candidate with what its aligned hits say: the distinct seconds of the
// query they come from, where in the track the query starts, and which query
// landmarks (frame << 32 | hash, ascending) they are.
struct AlignedHits {
    MatchCandidate candidate;
    std::vector<uint64_t> landmarks;
    std::size_t votes = 0; // all of the track's votes, aligned or not
};

} // namespace

// One track's votes and its best alignment.
struct Matcher::Scored {
    uint32_t track;
    std::span<const Vote> votes;
    Alignment alignment;
};

// The postings one query has read, by hash. Hashes whose list is on the stop
// list are remembered as read, with no postings.
class Matcher::Postings {
    struct List {
        uint32_t hash;
        uint32_t begin;
        uint32_t size;
    };

public:
    Postings(const PostingStore& store, uint64_t stopLimit) : store_(store), stopLimit_(stopLimit) {}

    // Reads the hashes (ascending, distinct) not read before, in one call.
    void read(std::span<const uint32_t> hashes, MatchDetail& detail)
    {
        missing_.resize(hashes.size());
        missing_.erase(
            std::set_difference(hashes.begin(), hashes.end(), asked_.begin(), asked_.end(), missing_.begin()),
            missing_.end());
        if (missing_.empty())
            return;
        const std::size_t known = lists_.size();
        // Lists on the stop list are left where they are (on their node, for a cluster).
        store_.lookupUpTo(missing_, stopLimit_, [&](uint32_t hash, std::span<const Posting> postings) {
            detail.postingsRead += postings.size();
            if (postings.size() > stopLimit_)
                return;
            lists_.push_back({hash, static_cast<uint32_t>(flat_.size()), static_cast<uint32_t>(postings.size())});
            flat_.insert(flat_.end(), postings.begin(), postings.end());
        });
        // The store calls back in no particular order (the index's own
        // store in ascending order, a cluster's by node).
        auto byHash = [](const List& a, const List& b) { return a.hash < b.hash; };
        if (!std::is_sorted(lists_.begin() + static_cast<std::ptrdiff_t>(known), lists_.end(), byHash))
            std::sort(lists_.begin() + static_cast<std::ptrdiff_t>(known), lists_.end(), byHash);
        std::inplace_merge(lists_.begin(), lists_.begin() + static_cast<std::ptrdiff_t>(known), lists_.end(), byHash);
        const std::size_t asked = asked_.size();
        asked_.insert(asked_.end(), missing_.begin(), missing_.end());
        std::inplace_merge(asked_.begin(), asked_.begin() + static_cast<std::ptrdiff_t>(asked), asked_.end());
    }

    // The postings of hashes read before (none when a hash has none or is
    // stopped), asked for in ascending order: each search starts where the
    // last one ended, so a pass walks the lists once.
    class Reader {
    public:
        explicit Reader(const Postings& postings) : postings_(postings), next_(postings.lists_.begin()) {}
        std::span<const Posting> of(uint32_t hash)
        {
            // Galloping search from the last place: everything before `next_`
            // is below the hash, and `hi` is the end or not below it.
            const auto end = postings_.lists_.end();
            std::ptrdiff_t step = 1;
            auto hi = next_;
            while (hi != end && hi->hash < hash) {
                next_ = hi + 1;
                hi = end - hi > step ? hi + step : end;
                step *= 2;
            }
            next_ = std::lower_bound(next_, hi, hash, [](const List& l, uint32_t h) { return l.hash < h; });
            if (next_ == end || next_->hash != hash)
                return {};
            return {postings_.flat_.data() + next_->begin, next_->size};
        }

    private:
        const Postings& postings_;
        std::vector<List>::const_iterator next_;
    };

private:
    const PostingStore& store_;
    const uint64_t stopLimit_;
    std::vector<uint32_t> asked_; // every hash read, ascending
    std::vector<uint32_t> missing_;
    std::vector<List> lists_; // ascending by hash
    std::vector<Posting> flat_;
};

Matcher::Matcher(const PostingStore& store, const FingerprintParams& params, GroupOf groupOf)
    : store_(store), params_(params), groupOf_(std::move(groupOf))
{
}

uint64_t Matcher::stopLimit() const
{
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

bool Matcher::accepts(const MatchCandidate& best, const std::optional<MatchCandidate>& runnerUp) const
{
    const double runner = runnerUp ? runnerUp->score : 0.0;
    return best.score >= params_.acceptMinScore &&
           best.score >= params_.acceptRunnerUpRatio * runner + params_.acceptRunnerUpMargin &&
           best.alignedSeconds >= params_.acceptMinSeconds;
}

std::vector<Landmark> Matcher::landmarksAt(std::span<const float> samples, std::span<const Peak> peaks, float speed,
                                           Analysis analysis) const
{
    if (speed == 1.0f)
        return pairPeaks(peaks, FingerprintMode::QUERY, params_);
    if (analysis == Analysis::SCALED)
        return pairPeaks(scalePeaks(peaks, speed, params_), FingerprintMode::QUERY, params_);
    return fingerprint(resample(samples, params_.sampleRate, params_.sampleRate * speed), FingerprintMode::QUERY,
                       params_);
}

namespace {

uint32_t framesPerBin(const FingerprintParams& params)
{
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(params.histogramBinMs / params.frameMs())));
}

// Every hit of the landmarks (sorted by hash) on the postings, sorted by
// track and offset, into `votes`.
void votesOf(std::span<const Landmark> landmarks, const auto& postings, std::vector<Vote>& votes)
{
    votes.clear();
    VoteSpan span;
    typename std::remove_cvref_t<decltype(postings)>::Reader reader(postings);
    for (std::size_t i = 0; i < landmarks.size();) {
        std::size_t j = i;
        while (j < landmarks.size() && landmarks[j].hash == landmarks[i].hash)
            ++j;
        for (Posting p : reader.of(landmarks[i].hash))
            for (std::size_t q = i; q < j; ++q) {
                const Vote v{postingTrack(p),
                             static_cast<int32_t>(postingFrame(p)) - static_cast<int32_t>(landmarks[q].frame),
                             landmarks[q].frame, landmarks[q].hash};
                span.add(v.track, v.offset);
                votes.push_back(v);
            }
        i = j;
    }
    thread_local std::vector<Vote> scratch;
    sortVotes(votes, span, scratch);
}

// Best score first, ties: the lower track id.
template <typename Scored>
bool byScore(const Scored& a, const Scored& b)
{
    return a.alignment.score > b.alignment.score || (a.alignment.score == b.alignment.score && a.track < b.track);
}

// Every track at no drift, the best `CANDIDATES_RESOLVED` first, best first
// (ties: the lower track id), in no order after them.
template <typename Scored>
std::vector<Scored> tracksAtNoDrift(std::span<const Vote> votes, const FingerprintParams& params,
                                    std::vector<int64_t>& bins)
{
    const uint32_t perBin = framesPerBin(params);
    std::vector<Scored> tracks;
    for (std::size_t i = 0; i < votes.size();) {
        std::size_t j = i;
        while (j < votes.size() && votes[j].track == votes[i].track)
            ++j;
        // A track needs two votes in a pair of bins to be anything at all.
        if (j - i >= 2)
            tracks.push_back(
                {votes[i].track, votes.subspan(i, j - i), align(votes.subspan(i, j - i), 0.0f, perBin, bins)});
        i = j;
    }
    const std::size_t resolved = std::min(CANDIDATES_RESOLVED, tracks.size());
    std::partial_sort(tracks.begin(), tracks.begin() + static_cast<std::ptrdiff_t>(resolved), tracks.end(),
                      byScore<Scored>);
    return tracks;
}

// A track aligned at every drift slope, kept at its best.
template <typename Scored>
void alignWithDrift(Scored& t, const FingerprintParams& params, std::vector<int64_t>& bins)
{
    for (float slope : params.driftSlopes) {
        const Alignment a = align(t.votes, slope, framesPerBin(params), bins);
        if (a.score > t.alignment.score)
            t.alignment = a;
    }
}

// Every track at no drift; then the best few at every drift slope. The best
// `CANDIDATES_RESOLVED` come first, best first (ties: the lower track id).
template <typename Scored>
std::vector<Scored> rankTracks(std::span<const Vote> votes, const FingerprintParams& params)
{
    std::vector<int64_t> bins;
    std::vector<Scored> tracks = tracksAtNoDrift<Scored>(votes, params, bins);
    const std::size_t resolved = std::min(CANDIDATES_RESOLVED, tracks.size());
    for (std::size_t i = 0; i < resolved; ++i)
        alignWithDrift(tracks[i], params, bins);
    std::sort(tracks.begin(), tracks.begin() + static_cast<std::ptrdiff_t>(resolved), byScore<Scored>);
    tracks.resize(resolved);
    return tracks;
}

// At most how many of a track's votes (sorted by offset) an alignment at any
// drift slope puts in its pair of bins: the slope moves a vote by at most
// its largest value times the query's length, so the pair's votes lie within
// two bins and that much of one another at no drift.
uint32_t mostAlignedAtAnyDrift(std::span<const Vote> votes, const FingerprintParams& params)
{
    double slope = 0;
    for (float s : params.driftSlopes)
        slope = std::max(slope, std::abs(static_cast<double>(s)));
    uint32_t lastFrame = 0;
    for (const Vote& v : votes)
        lastFrame = std::max(lastFrame, v.queryFrame);
    // A little wider than exact, so that rounding can only loosen the bound.
    const double width = 2.0 * framesPerBin(params) + slope * lastFrame + 1e-6;
    std::size_t most = 0;
    for (std::size_t i = 0, j = 0; j < votes.size(); ++j) {
        while (votes[j].offset - votes[i].offset >= width)
            ++i;
        most = std::max(most, j - i + 1);
    }
    return static_cast<uint32_t>(most);
}

template <typename Scored>
AlignedHits alignedHits(const Scored& t, float speed, const FingerprintParams& params)
{
    const uint32_t perBin = framesPerBin(params);
    AlignedHits h;
    h.votes = t.votes.size();
    MatchCandidate& c = h.candidate;
    c.track = t.track;
    c.score = t.alignment.score;
    c.speed = speed;
    std::vector<bool> seconds;
    double offsetSum = 0;
    uint32_t n = 0;
    for (const Vote& v : t.votes) {
        const double corrected = v.offset - static_cast<double>(t.alignment.slope) * v.queryFrame;
        const int64_t bin = binOf(corrected, perBin);
        if (bin != t.alignment.bin && bin != t.alignment.bin + 1)
            continue;
        const uint32_t second = v.queryFrame / params.framesPerSecond();
        if (second >= seconds.size())
            seconds.resize(second + 1, false);
        seconds[second] = true;
        offsetSum += corrected;
        ++n;
        h.landmarks.push_back(static_cast<uint64_t>(v.queryFrame) << 32 | v.hash);
    }
    c.alignedSeconds = static_cast<uint32_t>(std::count(seconds.begin(), seconds.end(), true));
    c.offsetMs = static_cast<int64_t>(std::llround((n ? offsetSum / n : 0.0) * params.frameMs()));
    std::sort(h.landmarks.begin(), h.landmarks.end());
    h.landmarks.erase(std::unique(h.landmarks.begin(), h.landmarks.end()), h.landmarks.end());
    return h;
}

// The candidate that pick() would name best among rankTracks' tracks: the
// highest score of a track still in the catalogue, a tie to the lower track
// id; found without aligning at every slope the tracks that could not beat
// one already aligned. Score 0 when there is none.
template <typename Scored>
MatchCandidate bestCandidate(std::span<const Vote> votes, float speed, const FingerprintParams& params,
                             const GroupOf& groupOf)
{
    std::vector<int64_t> bins;
    std::vector<Scored> tracks = tracksAtNoDrift<Scored>(votes, params, bins);
    const std::size_t resolved = std::min(CANDIDATES_RESOLVED, tracks.size());
    const Scored* best = nullptr;
    for (std::size_t i = 0; i < resolved; ++i) {
        Scored& t = tracks[i];
        if (best) {
            const uint32_t most = mostAlignedAtAnyDrift(t.votes, params);
            if (most < best->alignment.score || (most == best->alignment.score && t.track > best->track))
                continue;
        }
        if (!groupOf(t.track))
            continue;
        alignWithDrift(t, params, bins);
        if (!best || byScore(t, *best))
            best = &t;
    }
    return best ? alignedHits(*best, speed, params).candidate : MatchCandidate{};
}

// Whether `other` holds the sound that `best` was found in: it aligns well
// enough to be accepted on its own, at one offset, mostly on query landmarks
// that align for the best.
bool sameSound(const AlignedHits& best, const AlignedHits& other, const FingerprintParams& params)
{
    if (other.candidate.score < params.acceptMinScore || other.candidate.alignedSeconds < params.acceptMinSeconds ||
        other.landmarks.empty() || other.candidate.score < SAME_SOUND_CONCENTRATION * static_cast<double>(other.votes))
        return false;
    std::size_t shared = 0;
    for (auto a = best.landmarks.begin(), b = other.landmarks.begin();
         a != best.landmarks.end() && b != other.landmarks.end();) {
        if (*a < *b) {
            ++a;
        } else if (*b < *a) {
            ++b;
        } else {
            ++shared;
            ++a;
            ++b;
        }
    }
    return static_cast<double>(shared) >= SAME_SOUND_SHARE * static_cast<double>(other.landmarks.size());
}

} // namespace

void Matcher::pick(std::span<const Scored> tracks, float speed, std::optional<MatchCandidate>& best,
                   std::optional<MatchCandidate>& runnerUp) const
{
    std::optional<AlignedHits> bestHits;
    std::optional<uint32_t> bestGroup;
    for (const Scored& t : tracks) {
        const std::optional<uint32_t> group = groupOf_(t.track);
        if (!group)
            continue; // no longer in the catalogue
        if (!bestHits) {
            bestHits = alignedHits(t, speed, params_);
            bestGroup = group;
        } else if (*group != *bestGroup) {
            AlignedHits hits = alignedHits(t, speed, params_);
            if (!sameSound(*bestHits, hits, params_)) {
                runnerUp = hits.candidate;
                break;
            }
        }
    }
    if (bestHits)
        best = bestHits->candidate;
}

Matcher::Pass Matcher::passAt(std::span<const float> samples, std::span<const Peak> peaks, float speed,
                              Analysis analysis) const
{
    Pass pass;
    pass.speed = speed;
    pass.landmarks = landmarksAt(samples, peaks, speed, analysis);
    // By hash, then frame: the landmarks come in the order of their anchors'
    // frames, which a stable sort by hash keeps.
    thread_local std::vector<Landmark> scratch;
    radixSort(pass.landmarks, scratch, [](const Landmark& l) { return uint64_t{l.hash}; });
    pass.hashes.reserve(pass.landmarks.size());
    for (const Landmark& l : pass.landmarks)
        if (pass.hashes.empty() || pass.hashes.back() != l.hash)
            pass.hashes.push_back(l.hash);
    return pass;
}

MatchCandidate Matcher::scorePass(const Pass& pass, PassUse use, const Postings& postings, MatchDetail& detail) const
{
    detail.queryLandmarks += static_cast<uint32_t>(pass.landmarks.size());
    ++detail.passes;
    if (pass.landmarks.empty())
        return {};
    // Kept from pass to pass on this thread, as the radix sort's scratch is.
    thread_local std::vector<Vote> votes;
    votesOf(pass.landmarks, postings, votes);
    // A ranking pass: only the best counts, no runner-up, no details.
    if (use == PassUse::RANKING)
        return bestCandidate<Scored>(votes, pass.speed, params_, groupOf_);
    const std::vector<Scored> tracks = rankTracks<Scored>(votes, params_);
    std::optional<MatchCandidate> best, runnerUp;
    pick(tracks, pass.speed, best, runnerUp);
    if (!best)
        return {};
    const bool accepted = accepts(*best, runnerUp);
    // A pass that is accepted, or scores higher than what was seen, wins.
    if ((accepted && !detail.accepted) || (!detail.accepted && (!detail.best || best->score > detail.best->score))) {
        detail.best = best;
        detail.runnerUp = runnerUp;
        detail.accepted = accepted;
    }
    return *best;
}

MatchCandidate Matcher::analyseAndScore(std::span<const float> samples, std::span<const Peak> peaks, float speed,
                                        Postings& postings, MatchDetail& detail) const
{
    const Pass pass = passAt(samples, peaks, speed, Analysis::FULL);
    postings.read(pass.hashes, detail);
    return scorePass(pass, PassUse::ACCEPTING, postings, detail);
}

void Matcher::rankPasses(std::span<const Peak> peaks, std::span<const std::size_t> speeds, Postings& postings,
                         MatchDetail& detail, std::vector<std::optional<MatchCandidate>>& scores) const
{
    // The passes' hashes are read in one ascending sweep: neighbouring keys
    // share the store's pages, which separate reads would each find again.
    std::vector<Pass> passes;
    std::vector<uint32_t> hashes, merged;
    for (std::size_t i : speeds) {
        passes.push_back(passAt({}, peaks, params_.speeds[i], Analysis::SCALED));
        const std::vector<uint32_t>& more = passes.back().hashes;
        merged.resize(hashes.size() + more.size());
        merged.erase(std::set_union(hashes.begin(), hashes.end(), more.begin(), more.end(), merged.begin()),
                     merged.end());
        hashes.swap(merged);
    }
    postings.read(hashes, detail);
    for (std::size_t k = 0; k < speeds.size(); ++k)
        scores[speeds[k]] = scorePass(passes[k], PassUse::RANKING, postings, detail);
}

void Matcher::otherSpeeds(std::span<const float> samples, std::span<const Peak> peaks, const MatchCandidate& first,
                          Postings& postings, MatchDetail& detail) const
{
    // Steps from the first speed, in the order of the speeds sorted.
    const std::size_t n = params_.speeds.size();
    std::vector<std::size_t> sorted(n);
    for (std::size_t i = 0; i < n; ++i)
        sorted[i] = i;
    std::sort(sorted.begin(), sorted.end(),
              [&](std::size_t a, std::size_t b) { return params_.speeds[a] < params_.speeds[b]; });
    std::vector<std::ptrdiff_t> position(n);
    for (std::size_t k = 0; k < n; ++k)
        position[sorted[k]] = static_cast<std::ptrdiff_t>(k);
    auto beside = [&](std::size_t i) {
        std::vector<std::size_t> next;
        for (std::ptrdiff_t k : {position[i] - 1, position[i] + 1})
            if (k >= 0 && k < static_cast<std::ptrdiff_t>(n))
                next.push_back(sorted[static_cast<std::size_t>(k)]);
        return next;
    };
    std::vector<std::optional<MatchCandidate>> scores(n);
    // Whether a pass's best scored at least `score` with aligned hits in
    // enough seconds of the query to be more than one chance alignment.
    auto found = [&](const MatchCandidate& best, uint32_t score) {
        return best.score >= score && best.alignedSeconds >= params_.rankMinSeconds;
    };

    // An even number of steps from the first speed first.
    std::vector<std::size_t> coarse;
    for (std::size_t i = 1; i < n; ++i)
        if ((position[i] - position[0]) % 2 == 0)
            coarse.push_back(i);
    rankPasses(peaks, coarse, postings, detail, scores);

    // A coarse speed that scores this high is near the query's: the speeds
    // beside it are ranked, and the best of the three is taken at once. If
    // it is not accepted, the ranking goes on as it would have.
    std::optional<std::size_t> analysed;
    std::size_t strongest = 0;
    for (std::size_t i : coarse)
        if (strongest == 0 || scores[i]->score > scores[strongest]->score)
            strongest = i;
    if (strongest != 0 && scores[strongest]->score >= params_.rankStrongScore) {
        std::vector<std::size_t> near;
        for (std::size_t j : beside(strongest))
            if (j != 0 && !scores[j])
                near.push_back(j);
        rankPasses(peaks, near, postings, detail, scores);
        std::size_t pick = strongest;
        for (std::size_t j : near)
            if (scores[j]->score > scores[pick]->score)
                pick = j;
        if (scores[pick]->score >= params_.rankAcceptScore) {
            // Far above what noise reaches: the ranking pass may name the
            // track itself, where a full analysis would only add hits.
            scorePass(passAt({}, peaks, params_.speeds[pick], Analysis::SCALED), PassUse::ACCEPTING, postings, detail);
            if (detail.accepted)
                return;
        }
        analyseAndScore(samples, peaks, params_.speeds[pick], postings, detail);
        if (detail.accepted)
            return;
        analysed = pick;
    }

    // A speed between two coarse ones only when a neighbour found something,
    // since a query's true speed lifts the scores beside it too: a sure
    // score, or a lower one whose hits come from more than one second.
    std::vector<std::size_t> between;
    for (std::size_t i = 1; i < n; ++i) {
        if ((position[i] - position[0]) % 2 == 0 || scores[i])
            continue;
        for (std::size_t j : beside(i))
            if (j == 0 ? found(first, params_.rankFirstNeighbourMinScore)
                       : scores[j] && (scores[j]->score >= params_.rankNeighbourSureScore ||
                                       found(*scores[j], params_.rankNeighbourMinScore))) {
                between.push_back(i);
                break;
            }
    }
    rankPasses(peaks, between, postings, detail, scores);

    // The best ranked speeds analysed afresh, which finds more of the index's
    // peaks than moving them does, unless nothing so far scored near what the
    // accept rule asks, in more than one second.
    std::vector<std::pair<uint32_t, std::size_t>> ranked;
    for (std::size_t i = 1; i < n; ++i)
        if (scores[i])
            ranked.emplace_back(scores[i]->score, i);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (!found(first, params_.reanalyseMinScore) &&
        (ranked.empty() || !found(*scores[ranked.front().second], params_.reanalyseMinScore)))
        return;
    for (std::size_t k = 0; k < ranked.size() && k < params_.reanalysedSpeeds; ++k) {
        if (ranked[k].second == analysed)
            continue;
        analyseAndScore(samples, peaks, params_.speeds[ranked[k].second], postings, detail);
        if (detail.accepted)
            return;
    }
}

MatchDetail Matcher::matchDetailed(std::span<const float> samples8k, SpeedPasses passes) const
{
    MatchDetail detail;
    if (params_.speeds.empty())
        return detail;
    Postings postings(store_, stopLimit());
    const std::vector<Peak> peaks = findPeaks(samples8k, FingerprintMode::QUERY, params_);
    const MatchCandidate first = analyseAndScore(samples8k, peaks, params_.speeds[0], postings, detail);
    if (detail.accepted || passes == SpeedPasses::FIRST)
        return detail;
    // The other speeds cheaply, from the first pass's peaks moved in time and
    // frequency, only to rank them; then the best of them analysed afresh.
    // Only full analyses, and ranking passes far above what noise scores, may
    // be accepted, so that the many cheap passes give no more chances to a
    // false match.
    otherSpeeds(samples8k, peaks, first, postings, detail);
    return detail;
}

std::vector<Matcher::SpeedScores> Matcher::scoreEverySpeed(std::span<const float> samples8k) const
{
    Postings postings(store_, stopLimit());
    const std::vector<Peak> peaks = findPeaks(samples8k, FingerprintMode::QUERY, params_);
    std::vector<SpeedScores> all;
    for (float speed : params_.speeds) {
        SpeedScores s;
        s.speed = speed;
        const Pass ranking = passAt({}, peaks, speed, Analysis::SCALED);
        postings.read(ranking.hashes, s.ranking);
        scorePass(ranking, PassUse::ACCEPTING, postings, s.ranking);
        analyseAndScore(samples8k, peaks, speed, postings, s.full);
        all.push_back(std::move(s));
    }
    return all;
}

std::optional<MatchResult> Matcher::match(std::span<const float> samples8k, SpeedPasses passes) const
{
    const MatchDetail detail = matchDetailed(samples8k, passes);
    if (!detail.accepted)
        return std::nullopt;
    return MatchResult{*detail.best, detail.runnerUp};
}

} // namespace harklet::server
