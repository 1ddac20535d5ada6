// The source is read in ascending hash order and written in batches; the sample
// takes every n-th hash of the source so that it covers the whole range.
#include "server/store/StoreCopy.h"

#include <algorithm>
#include <map>
#include <vector>

namespace harklet::server {

namespace {

using Lists = std::map<uint32_t, std::vector<Posting>>;

// Copies each list out of the callback into a map keyed by hash, so two stores can be compared
// although lookup promises no order. A hash without postings gets no entry.
Lists readLists(const PostingStore& store, const std::vector<uint32_t>& hashes)
{
    Lists lists;
    store.lookup(hashes, [&](uint32_t hash, std::span<const Posting> postings) {
        lists[hash].assign(postings.begin(), postings.end());
    });
    return lists;
}

std::vector<uint32_t> sampleHashes(const PostingStore& store, uint64_t hashCount, uint64_t wanted)
{
    // With 10,000 hashes and 2,000 wanted the step is 5. The inner max avoids dividing by zero,
    // the outer one keeps the step at 1 or more when there are fewer hashes than wanted.
    const uint64_t step = std::max<uint64_t>(1, hashCount / std::max<uint64_t>(1, wanted));
    std::vector<uint32_t> sample;
    uint64_t index = 0;
    store.forEach([&](uint32_t hash, std::span<const Posting>) {
        // The index advances on every hash, taken or not. The size test is needed because the step
        // is rounded down: 10,500 hashes at step 5 would otherwise give 2,100.
        if (index++ % step == 0 && sample.size() < wanted)
            sample.push_back(hash);
    });
    return sample;
}

} // namespace

std::string compareStores(const PostingStore& from, const PostingStore& to, uint64_t sampleLists, uint64_t* sampled)
{
    const StoreCounts source = from.counts();
    const StoreCounts copy = to.counts();
    // Totals come first because the sample is drawn from the source alone: a list that only the
    // copy holds can show up here but not below. On this return *sampled is left untouched.
    if (source.postings != copy.postings || source.hashes != copy.hashes)
        return from.describe() + " holds " + std::to_string(source.postings) + " postings in " +
               std::to_string(source.hashes) + " lists, " + to.describe() + " " + std::to_string(copy.postings) +
               " in " + std::to_string(copy.hashes);
    const std::vector<uint32_t> sample = sampleHashes(from, source.hashes, sampleLists);
    if (sampled)
        *sampled = sample.size();
    const Lists expected = readLists(from, sample);
    const Lists found = readLists(to, sample);
    for (const auto& [hash, postings] : expected) {
        const auto at = found.find(hash);
        if (at == found.end())
            return "the list of hash " + std::to_string(hash) + " is missing from " + to.describe();
        if (at->second != postings)
            return "the list of hash " + std::to_string(hash) + " differs: " + std::to_string(postings.size()) +
                   " postings in " + from.describe() + ", " + std::to_string(at->second.size()) + " in " +
                   to.describe();
    }
    return {};
}

CopyReport copyStore(const PostingStore& from, PostingStore& to, const CopyOptions& options)
{
    if (const StoreCounts existing = to.counts(); existing.postings > 0)
        throw StoreError(StoreErrorKind::IO, to.describe() + " already holds " + std::to_string(existing.postings) +
                                                 " postings: copy into an empty store");
    CopyReport report;
    std::vector<Posting> postings;
    // End offsets rather than spans, since postings may reallocate while it grows. Lists of 3 and
    // 2 postings are kept as ends 3 and 5, which flush turns into [0, 3) and [3, 5).
    std::vector<std::pair<uint32_t, size_t>> lists; // hash, end of its postings
    auto flush = [&] {
        std::vector<HashPostings> batch;
        size_t begin = 0;
        for (const auto& [hash, end] : lists) {
            batch.push_back(HashPostings{hash, std::span<const Posting>(postings.data() + begin, end - begin)});
            begin = end;
        }
        // The spans in batch point into postings, so it is cleared only after this call.
        to.appendBatch(batch);
        report.postings += postings.size();
        report.hashes += lists.size();
        postings.clear();
        lists.clear();
        if (options.progress)
            options.progress(report.postings);
    };
    from.forEach([&](uint32_t hash, std::span<const Posting> list) {
        postings.insert(postings.end(), list.begin(), list.end());
        lists.emplace_back(hash, postings.size());
        // Tested after a whole list has been added, so a batch may exceed the limit by part of its
        // last list, but no hash is ever split between two batches.
        if (postings.size() >= options.batchPostings)
            flush();
    });
    if (!lists.empty())
        flush();
    // The copy answers for the same catalogue as its source.
    if (const auto identity = from.getMeta(IDENTITY_META_KEY))
        to.putMeta(IDENTITY_META_KEY, *identity);
    // A difference is returned in the report, not thrown; by then the postings and the identity
    // are already written.
    report.mismatch = compareStores(from, to, options.sampleLists, &report.sampledLists);
    return report;
}

} // namespace harklet::server
