// Every parameter of the landmark fingerprint and of matching, in one record.
// The index-side values shape what is stored, so they are written into the
// index and an index made with other values is refused; the query-side and
// matching values may change freely between runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harklet::server {

struct FingerprintParams {
    // Bumped whenever the hash layout or the peak picking changes in code.
    uint32_t formatVersion = 1;

    // Input and spectrogram.
    uint32_t sampleRate = 8000;
    uint32_t windowSize = 1024; // Hann
    uint32_t hop = 64;          // 8 ms

    // Peaks are only picked in the band a phone hears, in the index too.
    float bandLowHz = 300.0f;
    float bandHighHz = 3400.0f;

    // A peak is the maximum of +-peakFrames x +-peakBins and stands this far
    // above the running median of its bin over +-medianMs. A smaller
    // neighbourhood lets a music peak survive a louder noise peak nearby.
    uint32_t peakFrames = 8;
    uint32_t peakBins = 10;
    float indexThresholdDb = 3.0f;
    float queryThresholdDb = 3.0f;
    uint32_t medianMs = 1000;

    // Density: the strongest (by magnitude) peaks per second that are kept.
    // A query twice as dense as the index finds the index's peaks among the
    // noise's; denser still, its next fanOut peaks span too short a time to
    // reach the index's partners (more index peaks cost bytes, bought nothing).
    uint32_t indexPeaksPerSecond = 12;
    uint32_t queryPeaksPerSecond = 24;

    // Pairs: each anchor with the next fanOut peaks within the target zone.
    uint32_t indexFanOut = 3;
    uint32_t queryFanOut = 8;
    uint32_t minPairMs = 16;
    uint32_t maxPairMs = 800;
    uint32_t maxPairBins = 127;

    // Hash layout: (f1 - hashFirstBin) in 9 bits, f2 - f1 in 8 bits (two's
    // complement), dt in frames in 7 bits.
    uint32_t hashFirstBin = 39;

    // Scoring: histogram of t_ref - t_query in bins of this many ms; the
    // score is the best bin plus its better neighbour.
    uint32_t histogramBinMs = 16;

    // Speed passes, tried in this order until one is accepted: the speed the
    // query is taken to have been played at (1.02 is 2% fast). The first is
    // analysed in full; the others reuse its peaks, moved to their speed, and
    // the reanalysedSpeeds best-scoring of them are then analysed in full.
    std::vector<float> speeds{1.000f, 0.996f, 1.004f, 0.992f, 1.008f, 0.988f, 1.012f, 0.984f, 1.016f, 0.980f, 1.020f};
    uint32_t reanalysedSpeeds = 1;
    // The ranking passes go coarse to fine: first the speeds an even number
    // of steps from the first, then a speed between two of them only when a
    // neighbour found something: it scored at least rankNeighbourSureScore,
    // or at least rankNeighbourMinScore with its best track's aligned hits
    // in at least rankMinSeconds distinct seconds of the query (a query's
    // true speed lifts its neighbours too, with hits from more than one
    // second of it; noise alone scores 3 to 5, and of the ranking passes of
    // left-out tracks and noise that scored 4, 29 % had all their aligned
    // hits in one second, of those that scored 5, 61 %); beside the first
    // speed, when the first pass scored at least rankFirstNeighbourMinScore
    // in as many seconds (a full analysis scores noise higher, up to 12).
    // The best ranked speed is analysed afresh only when it or the first
    // pass scored at least reanalyseMinScore in as many seconds.
    //
    // Every gate here was chosen with server/eval/speed-gates, which replays
    // these rules over what every speed's ranking pass and full analysis
    // found on the development corpus's uploads (harklet-match-scores
    // --every-speed, --draw 1 and --draw 2), and is to be chosen again so
    // whenever the landmarks change:
    // - rankNeighbourMinScore, reanalyseMinScore: no query accepted after a
    //   full analysis at another speed had a lower score at both, or a
    //   different best speed under these rules;
    // - rankMinSeconds: at 2 every upload is named as without it (at 1), on
    //   both draws, with 10 % fewer ranking passes and 7 % fewer full
    //   analyses per no-match; 3 loses two answers on each draw;
    // - rankNeighbourSureScore: 6 loses none either (7 loses one on --draw 2);
    // - rankFirstNeighbourMinScore: 6 was the highest that lost no answer,
    //   and one below it leaves a margin;
    // - rankStrongScore: the lowest that changed no answer (at 15, one more
    //   query was named, wrongly);
    // - rankAcceptScore: no excerpt of a left-out track or noise scored above
    //   9 (--draw 1) or 11 (--draw 2) in any ranking pass, so 25 is more than
    //   twice that; no answer changed on --draw 1, one more was named, rightly,
    //   on --draw 2.
    uint32_t rankNeighbourMinScore = 4;
    uint32_t rankNeighbourSureScore = 6;
    uint32_t rankMinSeconds = 2;
    uint32_t rankFirstNeighbourMinScore = 5;
    uint32_t reanalyseMinScore = 6;
    // A coarse speed whose ranking pass scores at least rankStrongScore is
    // taken as near the query's: only the speeds beside it are ranked before
    // the best of the three is analysed in full, and when that one scores at
    // least rankAcceptScore its ranking pass may itself be accepted (by the
    // accept rule below) without the full analysis. The other ranking passes
    // follow only if neither is accepted.
    uint32_t rankStrongScore = 20;
    uint32_t rankAcceptScore = 25;
    // Within a pass, the best candidates are also scored along these drift
    // slopes (frames of offset per query frame, besides 0), which catches a
    // speed between two passes without analysing the query again.
    std::vector<float> driftSlopes{-0.004f, -0.002f, 0.002f, 0.004f};

    // Accept rule: score >= acceptMinScore, score >= acceptRunnerUpRatio x
    // runner-up (from another duplicate group) + acceptRunnerUpMargin, and
    // aligned hits in at least acceptMinSeconds distinct seconds of the query.
    // Chosen from the scores of accepted and rejected queries alike
    // (server/eval/calibrate): of 1938 excerpts of left-out tracks and noise
    // none scored above 7 with hits in 4 seconds, so 10 leaves a margin.
    uint32_t acceptMinScore = 10;
    float acceptRunnerUpRatio = 2.0f;
    uint32_t acceptRunnerUpMargin = 0;
    uint32_t acceptMinSeconds = 4;

    // Stop list: a hash whose posting list is longer than this many times
    // the mean list length is skipped at query time.
    float stopListFactor = 40.0f;
    uint32_t stopListMinimum = 200; // never stop a list shorter than this

    // Derived values.
    double frameMs() const { return 1000.0 * hop / sampleRate; }
    uint32_t framesPerSecond() const { return sampleRate / hop; }
    uint32_t minPairFrames() const;
    uint32_t maxPairFrames() const;
    uint32_t lowBin() const;
    uint32_t highBin() const;

    // A stable text of the index-side values ("key=value" lines in a fixed
    // order); this is what the index stores.
    std::string serialiseIndexParams() const;

    // Empty when `stored` (a serialiseIndexParams text) matches these values,
    // otherwise a one-line account of the first difference, e.g.
    // "peakFrames is 10 in the index, 12 in this program".
    std::string compareIndexParams(const std::string& stored) const;
};

} // namespace harklet::server
