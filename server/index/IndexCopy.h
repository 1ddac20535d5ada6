// Copying a whole index, postings and catalogue, from one store to another (an
// index folder into a Redis Cluster, or back), then checking both halves of
// the copy. The destination is marked unfinished until the check has passed,
// so that an interrupted copy is refused rather than served.
#pragma once

#include "server/index/IndexFolder.h"
#include "server/store/StoreCopy.h"

#include <string>

namespace harklet::server {

struct IndexCopyReport {
    CopyReport postings;
    uint64_t tracks = 0;
    uint64_t sampledTracks = 0;
    // Empty when both halves check out; otherwise the first difference.
    std::string mismatch;
};

// `to` is a folder or a cluster address, empty of postings and tracks (else
// StoreError Io). Throws StoreError or CatalogueError.
IndexCopyReport copyIndex(IndexFolder& from, const std::string& to, const CopyOptions& options = {});

} // namespace harklet::server
