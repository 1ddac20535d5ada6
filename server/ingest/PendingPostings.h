// The postings of tracks that the indexer has analysed but not yet written to
// the store, held in memory and read together with the store below them, so
// that a new track is compared with every track before it, whichever batch
// those were written in.
#pragma once

#include "server/fingerprint/Fingerprinter.h"
#include "server/store/PostingStore.h"

#include <unordered_map>
#include <vector>

namespace harklet::server {

class PendingPostings : public PostingStore {
public:
    // `written` is the store these postings go to. Its counts are taken once,
    // here, and are all that counts() reports: a matcher over this view then
    // keeps one stop list for the whole run, however the run's batches fall.
    explicit PendingPostings(const PostingStore& written);

    // Tracks must come in ascending id order, above every track of the
    // written store (each list stays sorted).
    void add(uint32_t track, std::span<const Landmark> landmarks);
    // Forgets the pending postings once they are in the written store.
    void clear();

    void appendBatch(std::span<const HashPostings> batch) override;
    // The written store's postings followed by the pending ones.
    void lookup(std::span<const uint32_t> hashes, const PostingsCallback& callback) const override;
    void removeTracks(std::span<const uint32_t> tracks) override;
    StoreCounts counts() const override;
    void forEach(const PostingsCallback& callback) const override;
    std::optional<std::string> getMeta(const std::string& key) const override;
    void putMeta(const std::string& key, const std::string& value) override;
    std::string describe() const override { return "postings not yet written, over " + written_.describe(); }

private:
    const PostingStore& written_;
    StoreCounts writtenCounts_;
    std::unordered_map<uint32_t, std::vector<Posting>> lists_;
    std::unordered_map<std::string, std::string> meta_;
};

} // namespace harklet::server
