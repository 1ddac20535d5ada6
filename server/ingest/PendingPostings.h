// The postings of tracks that the indexer has analysed but not yet written to
// the store, held in memory and readable through the store interface, so that
// a new track can be compared with the ones just before it in the same batch.
#pragma once

#include "server/fingerprint/Fingerprinter.h"
#include "server/store/PostingStore.h"

#include <unordered_map>
#include <vector>

namespace harklet::server {

class PendingPostings : public PostingStore {
public:
    // Tracks must come in ascending id order (each list stays sorted).
    void add(uint32_t track, std::span<const Landmark> landmarks);
    void clear();

    void appendBatch(std::span<const HashPostings> batch) override;
    void lookup(std::span<const uint32_t> hashes, const PostingsCallback& callback) const override;
    void removeTracks(std::span<const uint32_t> tracks) override;
    StoreCounts counts() const override;
    void forEach(const PostingsCallback& callback) const override;
    std::optional<std::string> getMeta(const std::string& key) const override;
    void putMeta(const std::string& key, const std::string& value) override;
    std::string describe() const override { return "postings not yet written"; }

private:
    std::unordered_map<uint32_t, std::vector<Posting>> lists_;
    std::unordered_map<std::string, std::string> meta_;
    uint64_t postings_ = 0;
};

} // namespace harklet::server
