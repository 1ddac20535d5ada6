// Copying a posting index from one store to another (an LMDB folder into a Redis
// Cluster, or back), then checking the copy: equal posting and hash counts, and a
// sample of lists, spread over the whole hash range, identical in both.
#pragma once

#include "server/store/PostingStore.h"

#include <cstdint>
#include <functional>
#include <string>

namespace harklet::server {

struct CopyReport {
    uint64_t postings = 0;
    uint64_t hashes = 0;
    uint64_t sampledLists = 0;
    // Empty when the check found the copy whole; otherwise the first difference.
    std::string mismatch;
};

struct CopyOptions {
    // Postings written per batch (each hash once per batch).
    uint64_t batchPostings = 1u << 20;
    uint64_t sampleLists = 2000;
    // Called after each batch with the postings copied so far.
    std::function<void(uint64_t postings)> progress;
};

// Refuses (StoreError Io) a destination that already holds postings, so a copy is
// never laid on top of another index. Throws StoreError from either store.
CopyReport copyStore(const PostingStore& from, PostingStore& to, const CopyOptions& options = {});

// The check alone: counts, and `sampleLists` lists compared one by one.
std::string compareStores(const PostingStore& from, const PostingStore& to, uint64_t sampleLists,
                          uint64_t* sampled = nullptr);

} // namespace harklet::server
