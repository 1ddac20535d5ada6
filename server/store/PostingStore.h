// The posting store: for every landmark hash the sorted list of postings
// (track id << 32 | anchor frame). One interface over the embedded LMDB index
// and the Redis Cluster store. Any number of threads may look up at once;
// only one writes (appendBatch, removeTracks, putMeta) at a time.
#pragma once

#include "server/fingerprint/FingerprintParams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace harklet::server {

using Posting = uint64_t;

constexpr Posting makePosting(uint32_t track, uint32_t frame) { return (static_cast<uint64_t>(track) << 32) | frame; }
constexpr uint32_t postingTrack(Posting p) { return static_cast<uint32_t>(p >> 32); }
constexpr uint32_t postingFrame(Posting p) { return static_cast<uint32_t>(p); }

// One hash's new postings in a batch, ascending.
struct HashPostings {
    uint32_t hash;
    std::span<const Posting> postings;
};

struct StoreCounts {
    uint64_t postings = 0;
    uint64_t hashes = 0;    // distinct hashes with at least one posting
    uint64_t bytes = 0;     // what the postings occupy (pages or memory in use)
    uint64_t fileBytes = 0; // what the store's files hold, free space included (0: not a file)
};

enum class StoreAccess { READ_ONLY, READ_WRITE };

// How lookups read an index file. Through a map of it (LMDB's way), every page
// a lookup touches becomes this process's resident memory: the kernel maps the
// page cache into the process's page tables a folio (up to a megabyte) at a
// time, so a few hundred lookups make most of the file resident. Copied with
// pread, the pages stay the page cache's alone, shared and reclaimable, and
// resident memory counts the process's own; each lookup then costs about a
// microsecond more (one system call per page it reads).
enum class StoreReads { MAPPED, COPIED };

enum class StoreErrorKind {
    MISSING,           // no index there (read-only open)
    PARAMS_MISMATCH,   // made with other fingerprint parameters
    IDENTITY_MISMATCH, // the postings and the catalogue are not one index
    IO                 // anything the backend reports
};

class StoreError : public std::runtime_error {
public:
    StoreError(StoreErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    StoreErrorKind kind() const { return kind_; }

private:
    StoreErrorKind kind_;
};

enum class CompactionOutcome {
    COMPACTED,
    NOT_WORTH_IT, // little free space in the file
    IN_USE        // another process has the index open
};

// What compact() did; a store that never needs it always answers NotWorthIt.
struct CompactionResult {
    CompactionOutcome outcome = CompactionOutcome::NOT_WORTH_IT;
    uint64_t bytesBefore = 0; // the file's size
    uint64_t bytesAfter = 0;
};

// Metadata key under which the index-side fingerprint parameters are kept.
inline constexpr const char* PARAMS_META_KEY = "fingerprint-params";
// The identity the store shares with its catalogue (server/index/IndexIdentity.h).
inline constexpr const char* IDENTITY_META_KEY = "index-identity";
// Set (to the source's name) while a copy fills the store, emptied once it is
// whole and checked: a store that holds a non-empty one is refused.
inline constexpr const char* COPY_MARK_META_KEY = "unfinished-copy-of";

class PostingStore {
public:
    using PostingsCallback = std::function<void(uint32_t hash, std::span<const Posting> postings)>;

    virtual ~PostingStore() = default;

    // Adds postings; each hash appears at most once in a batch. The batch is
    // applied whole or not at all, and is durable when the call returns.
    virtual void appendBatch(std::span<const HashPostings> batch) = 0;

    // Calls back once for every distinct hash of `hashes` that has postings
    // (ascending), in no particular order, on the calling thread. A whole
    // query goes in one call so that a backend can batch its reads.
    virtual void lookup(std::span<const uint32_t> hashes, const PostingsCallback& callback) const = 0;

    // As lookup, leaving out every list of more than `maxPostings` postings (the
    // matcher's stop list). Where the store is remote, such a list never leaves
    // its node.
    virtual void lookupUpTo(std::span<const uint32_t> hashes, uint64_t maxPostings,
                            const PostingsCallback& callback) const
    {
        lookup(hashes, [&](uint32_t hash, std::span<const Posting> postings) {
            if (postings.size() <= maxPostings)
                callback(hash, postings);
        });
    }

    // Removes every posting of these tracks (dropped or changed files).
    virtual void removeTracks(std::span<const uint32_t> tracks) = 0;

    virtual StoreCounts counts() const = 0;

    // Visits every hash in ascending order, for copying between stores.
    virtual void forEach(const PostingsCallback& callback) const = 0;

    virtual std::optional<std::string> getMeta(const std::string& key) const = 0;
    virtual void putMeta(const std::string& key, const std::string& value) = 0;

    // Gives back space that earlier writes left unused, where the backend keeps
    // any (writers only, with no lookup running meanwhile).
    virtual CompactionResult compact(double minFreeShare)
    {
        (void)minFreeShare;
        return {};
    }

    // Sets how lookups read the index's file (see StoreReads; MAPPED unless
    // set), before the first lookup. A store without a file ignores it.
    virtual void setReads(StoreReads reads) { (void)reads; }

    // Lets go of the pages of the index's file that this process maps: they
    // stay in the page cache, and lookups that need them again map them
    // again (a minor fault each). Safe while other threads look up.
    virtual void dropMappedPages() {}

    // A short description for messages ("LMDB index /path", "Redis cluster ...").
    virtual std::string describe() const = 0;
};

// Opens a store by its address: a folder path is an LMDB index,
// "redis://HOST:PORT[,HOST:PORT...]" a Redis Cluster. A new or empty store
// opened for writing records `params`; a store that holds other parameters is
// refused with StoreErrorKind::PARAMS_MISMATCH and a message saying which
// value differs. Throws StoreError.
std::unique_ptr<PostingStore> openStore(const std::string& address, const FingerprintParams& params,
                                        StoreAccess access);

} // namespace harklet::server
