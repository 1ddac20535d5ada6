// Grouping by hash with one sort of (hash, posting) pairs.
#include "server/store/PostingBatch.h"

#include <algorithm>

namespace harklet::server {

void PostingBatch::add(uint32_t track, std::span<const Landmark> landmarks)
{
    entries_.reserve(entries_.size() + landmarks.size());
    for (const Landmark& l : landmarks)
        entries_.push_back({l.hash, makePosting(track, l.frame)});
}

std::span<const HashPostings> PostingBatch::groups()
{
    // Within a hash the order is by the whole 64-bit posting, so by track first and frame second,
    // because the track sits in the upper half. The sort also puts equal pairs side by side, which
    // std::unique needs.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.hash < b.hash || (a.hash == b.hash && a.posting < b.posting);
    });
    // Equal (hash, posting) pairs say nothing more than one does.
    entries_.erase(
        std::unique(entries_.begin(), entries_.end(),
                    [](const Entry& a, const Entry& b) { return a.hash == b.hash && a.posting == b.posting; }),
        entries_.end());
    // Sized in full before the first span is taken: growing it later could move the buffer and
    // leave the spans in groups_ dangling.
    postings_.resize(entries_.size());
    groups_.clear();
    for (std::size_t i = 0; i < entries_.size();) {
        std::size_t j = i;
        // Entries with hashes 5, 5, 9 give two groups, postings [0, 2) and [2, 3).
        while (j < entries_.size() && entries_[j].hash == entries_[i].hash) {
            postings_[j] = entries_[j].posting;
            ++j;
        }
        groups_.push_back({entries_[i].hash, std::span<const Posting>(postings_.data() + i, j - i)});
        i = j;
    }
    return groups_;
}

void PostingBatch::clear()
{
    entries_.clear();
    postings_.clear();
    groups_.clear();
}

} // namespace harklet::server
