// A check of an LMDB file's pages before LMDB is let near them. LMDB trusts
// its pages (they carry no checksums): a damaged offset or size inside one
// makes it read past the page, and past the file's end into the map, which
// ends the process. So at open, every page reachable from the meta page of the
// first transaction is checked for what LMDB relies on: its number and kind,
// its bounds, its nodes inside it, the sizes and flags of what it holds, the
// pages it names inside the file and each reached once. A file of 1.3 GB takes
// about 0.15 s from the page cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace harklet::server {

struct PageCheckInput {
    int fd = -1; // data.mdb, open for reading
    uint64_t fileBytes = 0;
    uint32_t pageSize = 0;
    uint64_t txnid = 0;                    // the meta page to walk from
    const char* postingsName = "postings"; // the database of fixed-size keys and values
};

// Empty when every page reachable from the meta page is sound; else the
// first fault found, in a few words.
std::string checkLmdbPages(const PageCheckInput& in);

} // namespace harklet::server
