// Synthetic posting lists for the store tests: batches as the indexer makes them, the
// lists they add up to (computed here, apart from any store), and a lookup of them all.
#pragma once

#include "server/store/PostingStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace harklet::server::test {

using Lists = std::map<uint32_t, std::vector<Posting>>;

// Postings of `tracks` tracks over a small set of hashes, some hashes shared by many
// tracks (as the real index's popular hashes are), in batches as the indexer makes them.
struct SyntheticBatches {
    std::vector<Lists> batches;
    Lists all;

    SyntheticBatches(uint32_t firstTrack, uint32_t tracks, uint32_t tracksPerBatch, unsigned variant)
    {
        std::mt19937 random(variant);
        std::geometric_distribution<uint32_t> popularity(0.002);
        for (uint32_t track = firstTrack; track < firstTrack + tracks; ++track) {
            if ((track - firstTrack) % tracksPerBatch == 0)
                batches.emplace_back();
            for (int i = 0; i < 300; ++i) {
                const uint32_t hash = (popularity(random) * 2654435761u) & 0xFFFFFF;
                const Posting posting = makePosting(track, random() % 40000);
                batches.back()[hash].push_back(posting);
            }
        }
        for (Lists& batch : batches) {
            for (auto& [hash, postings] : batch) {
                std::sort(postings.begin(), postings.end());
                postings.erase(std::unique(postings.begin(), postings.end()), postings.end());
                auto& list = all[hash];
                list.insert(list.end(), postings.begin(), postings.end());
            }
        }
    }

    static void append(PostingStore& store, const Lists& batch)
    {
        std::vector<HashPostings> entries;
        for (const auto& [hash, postings] : batch)
            entries.push_back(HashPostings{hash, postings});
        store.appendBatch(entries);
    }

    static uint64_t postingCount(const Lists& lists)
    {
        uint64_t count = 0;
        for (const auto& [hash, postings] : lists)
            count += postings.size();
        return count;
    }
};

inline Lists lookupAll(const PostingStore& store, const Lists& expected)
{
    std::vector<uint32_t> hashes;
    for (const auto& [hash, postings] : expected)
        hashes.push_back(hash);
    hashes.push_back(0xABCDEF); // never written
    Lists found;
    store.lookup(hashes, [&](uint32_t hash, std::span<const Posting> postings) {
        EXPECT_FALSE(found.contains(hash)) << "called twice for " << hash;
        found[hash].assign(postings.begin(), postings.end());
    });
    return found;
}

// Equal lists, or the first difference (printing two whole indexes helps nobody).
inline ::testing::AssertionResult sameLists(const Lists& found, const Lists& expected)
{
    for (const auto& [hash, postings] : expected) {
        const auto at = found.find(hash);
        if (at == found.end())
            return ::testing::AssertionFailure() << "hash " << hash << " is missing (" << found.size() << " of "
                                                 << expected.size() << " lists found)";
        if (at->second != postings)
            return ::testing::AssertionFailure() << "hash " << hash << " has " << at->second.size()
                                                 << " postings, not the " << postings.size() << " expected";
    }
    if (found.size() != expected.size())
        return ::testing::AssertionFailure() << found.size() << " lists, not " << expected.size();
    return ::testing::AssertionSuccess();
}

} // namespace harklet::server::test
