// Names the track a query's samples come from: the query's landmarks are
// looked up in the posting store, every candidate track gets a histogram of
// time offsets (t_ref - t_query), and the best aligned bin is the score. If
// the first speed does not give an accepted match, the other speeds are
// ranked with the first pass's peaks moved to them, coarse speeds first and
// the ones between only beside a speed that found something, and the best of
// them is analysed again in full when the evidence so far could reach the
// accept rule (at once, when a coarse speed scores high; a ranking pass that
// scores far above noise may name the track itself). Duplicate groups keep a
// track's own duplicates from counting as its runner-up, and so does a track
// that holds the same sound at its own consistent offset (one recording
// inside another).
#pragma once

#include "server/fingerprint/FingerprintParams.h"
#include "server/fingerprint/Fingerprinter.h"
#include "server/store/PostingStore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace harklet::server {

// The duplicate group of a track id, or nullopt when the catalogue no longer
// has that track (its postings are then ignored).
using GroupOf = std::function<std::optional<uint32_t>(uint32_t track)>;

enum class SpeedPasses { FIRST, ALL };

struct MatchCandidate {
    uint32_t track = 0;
    uint32_t score = 0;          // aligned hits: the best offset bin plus its better neighbour
    int64_t offsetMs = 0;        // where in the track the query starts
    uint32_t alignedSeconds = 0; // distinct seconds of the query with aligned hits
    float speed = 1.0f;          // the speed pass this came from
};

struct MatchResult {
    MatchCandidate best;
    std::optional<MatchCandidate> runnerUp; // best of another duplicate group
};

// Everything a query produced, accepted or not, for tools that calibrate the
// accept rule.
struct MatchDetail {
    std::optional<MatchCandidate> best;
    std::optional<MatchCandidate> runnerUp;
    bool accepted = false;
    uint32_t passes = 0;         // speed passes scored (full analyses and ranking ones)
    uint64_t postingsRead = 0;   // from the store; a hash several passes share is read once
    uint32_t queryLandmarks = 0; // over all passes
};

class Matcher {
public:
    Matcher(const PostingStore& store, const FingerprintParams& params, GroupOf groupOf);

    // The accepted match, or nullopt. Thread-safe.
    std::optional<MatchResult> match(std::span<const float> samples8k, SpeedPasses passes = SpeedPasses::ALL) const;

    MatchDetail matchDetailed(std::span<const float> samples8k, SpeedPasses passes = SpeedPasses::ALL) const;

    // The accept rule alone.
    bool accepts(const MatchCandidate& best, const std::optional<MatchCandidate>& runnerUp) const;

    // Every speed scored both ways, whatever the gates, for the tools that
    // choose them: its ranking pass (the first speed's peaks moved to it)
    // and its full analysis, each as a pass of its own.
    struct SpeedScores {
        float speed = 1.0f;
        MatchDetail ranking;
        MatchDetail full;
    };
    std::vector<SpeedScores> scoreEverySpeed(std::span<const float> samples8k) const;

private:
    class Postings;
    struct Scored;
    enum class Analysis { FULL, SCALED };
    // The query's landmarks at a speed: analysed afresh from the resampled
    // samples, or from `peaks` (those at 1.00) moved in time and frequency.
    std::vector<Landmark> landmarksAt(std::span<const float> samples, std::span<const Peak> peaks, float speed,
                                      Analysis analysis) const;
    // A pass's landmarks sorted by hash (then frame), and its distinct hashes.
    struct Pass {
        float speed = 1.0f;
        std::vector<Landmark> landmarks;
        std::vector<uint32_t> hashes;
    };
    Pass passAt(std::span<const float> samples, std::span<const Peak> peaks, float speed, Analysis analysis) const;
    // A pass may name the track, or only rank its speed against others.
    enum class PassUse { ACCEPTING, RANKING };
    // Scores one pass whose hashes have been read (into `detail` when
    // accepting); returns its best candidate (score 0 when none).
    MatchCandidate scorePass(const Pass& pass, PassUse use, const Postings& postings, MatchDetail& detail) const;
    // Analyses the query afresh at a speed and scores it as a pass that may
    // name the track.
    MatchCandidate analyseAndScore(std::span<const float> samples, std::span<const Peak> peaks, float speed,
                                   Postings& postings, MatchDetail& detail) const;
    // Ranking passes for the speeds of these indexes into params.speeds, their
    // postings read together; each one's best candidate goes into `scores`.
    void rankPasses(std::span<const Peak> peaks, std::span<const std::size_t> speeds, Postings& postings,
                    MatchDetail& detail, std::vector<std::optional<MatchCandidate>>& scores) const;
    // The speeds after the first: ranking passes, those not worth a pass
    // left out, and the best of them analysed in full.
    void otherSpeeds(std::span<const float> samples, std::span<const Peak> peaks, const MatchCandidate& first,
                     Postings& postings, MatchDetail& detail) const;
    // The best track of a pass's ranked tracks, and the runner-up of another
    // group that does not hold the same sound.
    void pick(std::span<const Scored> tracks, float speed, std::optional<MatchCandidate>& best,
              std::optional<MatchCandidate>& runnerUp) const;
    // Posting lists longer than this are the stop list; follows the store's
    // mean list length.
    uint64_t stopLimit() const;

    const PostingStore& store_;
    FingerprintParams params_;
    GroupOf groupOf_;
    mutable std::atomic<uint64_t> stopLimit_{0};
    mutable std::atomic<int64_t> stopLimitTime_{0};
};

} // namespace harklet::server
