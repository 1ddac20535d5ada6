// Collects the landmarks of several tracks and hands them to a store grouped
// by hash, each hash's postings ascending: the shape appendBatch wants.
#pragma once

#include "server/fingerprint/Fingerprinter.h"
#include "server/store/PostingStore.h"

#include <cstddef>
#include <span>
#include <vector>

namespace harklet::server {

class PostingBatch {
public:
    void add(uint32_t track, std::span<const Landmark> landmarks);
    std::size_t postingCount() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // Sorts and groups; the spans point into this batch and stay valid until
    // the next add or clear.
    std::span<const HashPostings> groups();

    void clear();

private:
    struct Entry {
        uint32_t hash;
        Posting posting;
    };
    std::vector<Entry> entries_;
    std::vector<Posting> postings_;
    std::vector<HashPostings> groups_;
};

} // namespace harklet::server
