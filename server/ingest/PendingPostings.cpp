// Hash -> postings in a hash map; small (one batch of tracks) and short-lived.
// Only the written store's lists that have pending postings too are copied.
#include "server/ingest/PendingPostings.h"

#include <algorithm>
#include <map>

namespace harklet::server {

// Layers an in-memory map of postings over a written store, so that one lookup sees both. The
// caller adds the tracks of a batch, looks up through this view and calls clear() once the batch
// is in the store. Reads through lookup() combine the two layers, while removeTracks(), forEach()
// and the metadata methods touch the memory layer alone. The written store is held by reference
// and must outlive this object.
PendingPostings::PendingPostings(const PostingStore& written) : written_(written), writtenCounts_(written.counts()) {}

void PendingPostings::add(uint32_t track, std::span<const Landmark> landmarks)
{
    for (const Landmark& l : landmarks)
        lists_[l.hash].push_back(makePosting(track, l.frame));
}

void PendingPostings::clear() { lists_.clear(); }

// Unlike add(), this takes postings in whatever order they come, so each touched list is sorted
// again.
void PendingPostings::appendBatch(std::span<const HashPostings> batch)
{
    for (const HashPostings& h : batch) {
        auto& list = lists_[h.hash];
        list.insert(list.end(), h.postings.begin(), h.postings.end());
        std::sort(list.begin(), list.end());
    }
}

void PendingPostings::lookup(std::span<const uint32_t> hashes, const PostingsCallback& callback) const
{
    // Repeated hashes are folded first, so a hash asked for twice is not answered twice from the
    // pending lists.
    std::vector<uint32_t> distinct(hashes.begin(), hashes.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<uint32_t> answered;
    std::vector<Posting> merged;
    written_.lookup(distinct, [&](uint32_t hash, std::span<const Posting> postings) {
        answered.push_back(hash);
        auto it = lists_.find(hash);
        if (it == lists_.end()) {
            callback(hash, postings);
            return;
        }
        // The buffer is reused for the next hash, so a callback must not keep the span it is
        // given.
        merged.assign(postings.begin(), postings.end());
        merged.insert(merged.end(), it->second.begin(), it->second.end());
        callback(hash, merged);
    });
    // The hashes the store answered are noted above. Those it did not answer but that have pending
    // postings are served here; without this pass a hash new in this batch would be missed.
    std::sort(answered.begin(), answered.end());
    for (uint32_t hash : distinct) {
        auto it = lists_.find(hash);
        if (it != lists_.end() && !std::binary_search(answered.begin(), answered.end(), hash))
            callback(hash, it->second);
    }
}

void PendingPostings::removeTracks(std::span<const uint32_t> tracks)
{
    for (auto it = lists_.begin(); it != lists_.end();) {
        auto& list = it->second;
        std::erase_if(
            list, [&](Posting p) { return std::find(tracks.begin(), tracks.end(), postingTrack(p)) != tracks.end(); });
        // Erasing invalidates the iterator, so the loop goes on from the one erase() returns.
        it = list.empty() ? lists_.erase(it) : std::next(it);
    }
}

StoreCounts PendingPostings::counts() const { return writtenCounts_; }

void PendingPostings::forEach(const PostingsCallback& callback) const
{
    // The hash map has no useful order; sorting pointers to the lists visits hashes in ascending
    // order without copying postings.
    std::map<uint32_t, const std::vector<Posting>*> ordered;
    for (const auto& [hash, list] : lists_)
        ordered.emplace(hash, &list);
    for (const auto& [hash, list] : ordered)
        callback(hash, *list);
}

std::optional<std::string> PendingPostings::getMeta(const std::string& key) const
{
    auto it = meta_.find(key);
    return it == meta_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void PendingPostings::putMeta(const std::string& key, const std::string& value) { meta_[key] = value; }

} // namespace harklet::server
