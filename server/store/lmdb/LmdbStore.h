// The embedded posting index: one LMDB environment in a folder, hash bucket
// -> sorted fixed-size postings (MDB_DUPSORT | MDB_DUPFIXED), looked up by
// reading LMDB's pages directly (PostingReader): through its map, straight
// to each bucket's node, or copied with pread. Readers never block and see
// whole batches only; LMDB lets one writer in at a time, across processes
// too. Every process that opens the index holds a shared lock on
// "users.lock" beside it for as long as it has it open, so that the writer
// can tell when it is alone and rewrite the file compactly (compact()).
#pragma once

#include "server/store/PostingStore.h"
#include "server/store/lmdb/PostingReader.h"

#include <lmdb.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace harklet::server {

class LmdbStore : public PostingStore {
public:
    // Opens or (for writing) creates the index in `folder`; see openStore.
    LmdbStore(const std::string& folder, const FingerprintParams& params, StoreAccess access);
    ~LmdbStore() override;

    void appendBatch(std::span<const HashPostings> batch) override;
    void lookup(std::span<const uint32_t> hashes, const PostingsCallback& callback) const override;
    void removeTracks(std::span<const uint32_t> tracks) override;
    StoreCounts counts() const override;
    void forEach(const PostingsCallback& callback) const override;
    std::optional<std::string> getMeta(const std::string& key) const override;
    void putMeta(const std::string& key, const std::string& value) override;
    std::string describe() const override;
    void setReads(StoreReads reads) override { reads_ = reads; }
    // MADV_DONTNEED on LMDB's read-only map of the file.
    void dropMappedPages() override;

    // Copy-on-write leaves the pages that earlier batches replaced free in the
    // file, often as many as are in use. When more than `minFreeShare` of
    // the file is free and no other process has the index open, this writes a
    // compact copy beside data.mdb and renames it over it; other processes
    // that open the index meanwhile wait for it. A copy cut short leaves the
    // index as it was. Writers only, with no lookup running meanwhile: the
    // environment is opened again afterwards.
    CompactionResult compact(double minFreeShare = 0.1) override;

private:
    class ReadTxn;
    class WriteTxn;

    void openEnvironment();
    void closeEnvironment();
    void requireWriter() const;
    // Keep lockless readers and writers apart; see the .cpp file.
    bool mayWriteLockFile() const;
    void lockWithoutLmdb();
    void keepLocklessReadersOut();
    // Throws when data.mdb is shorter than its pages; see the .cpp file.
    void checkFileSize() const;
    // Throws when a page reachable in `txn` is damaged (see PageCheck.h).
    void checkPages(MDB_txn* txn, bool writer) const;
    std::string damaged(const std::string& how) const;
    // Throws the failure of a write, with its real cause where LMDB hides it.
    [[noreturn]] void writeFailed(int rc, const std::string& what) const;
    // One transaction's worth of appendBatch: encoded values sorted by bucket,
    // and the distinct hashes among them. Throws TxnFull when the transaction
    // cannot hold them all (nothing is then written).
    struct TxnFull {};
    void writeValues(std::span<const std::pair<uint32_t, uint64_t>> values, std::span<const uint32_t> hashes);
    // The raw values of the bucket the cursor stands on (`current` is the
    // value it stands on).
    void readBucket(MDB_cursor* cursor, const MDB_val& current, std::vector<uint64_t>& values) const;
    bool hasHash(MDB_cursor* cursor, uint32_t hash) const;
    // One hash's postings into `out`; false when it has none.
    bool readHash(MDB_cursor* cursor, uint32_t hash, std::vector<Posting>& out) const;
    // lookup()'s reads: the sorted, distinct `hashes` read with PostingReader
    // in the snapshot of `txn`, copied with pread (StoreReads::COPIED) or
    // through the map, straight to each bucket's node; false when that
    // reader cannot have the snapshot (the caller then reads with LMDB's
    // cursors).
    bool readerLookup(MDB_txn* txn, std::span<const uint32_t> hashes, std::vector<Posting>& buffer,
                      const PostingsCallback& callback) const;
    // Where every bucket's leaf node lies in the map in the snapshot of one
    // read transaction, so that a lookup in that snapshot goes straight to
    // its buckets rather than down the tree for each.
    struct BucketNodes {
        uint64_t txnid = 0;
        std::vector<const unsigned char*> nodes;
        ValueSpread spread;
        // Bit `hash`: the bucket's values may hold that hash's (a lookup
        // that would find nothing in a small bucket goes no further).
        std::vector<uint64_t> held;
        bool mayHold(uint32_t hash) const { return held[hash / 64] >> (hash % 64) & 1; }
    };
    // Those of snapshot `txnid`, found once per snapshot; null for a
    // snapshot older than the newest found.
    std::shared_ptr<const BucketNodes> bucketNodes(PostingReader& reader, uint64_t txnid) const;

    std::string folder_;
    FingerprintParams params_;
    StoreAccess access_;
    StoreReads reads_ = StoreReads::MAPPED;
    int usersFd_ = -1;    // shared lock while open; exclusive while compacting
    int lmdbLockFd_ = -1; // writers: lock.mdb, held shared (see lockWithoutLmdb) and
                          // asked for LMDB's own lock; closed after the environment
    int locklessFd_ = -1; // readers without LMDB's lock table: data.mdb, held shared
    MDB_env* env_ = nullptr;
    void* map_ = nullptr; // where LMDB maps data.mdb
    mutable std::mutex bucketNodesMutex_;
    mutable std::shared_ptr<const BucketNodes> bucketNodes_;
    MDB_dbi postings_ = 0;
    MDB_dbi meta_ = 0;
};

} // namespace harklet::server
