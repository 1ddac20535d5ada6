// LMDB posting store. Keys are native 32-bit hashes (MDB_INTEGERKEY), the
// duplicates native 64-bit postings (MDB_INTEGERDUP), so both sort
// numerically; an index is therefore tied to the byte order of the machine
// that made it, like any LMDB file.
#include "server/store/lmdb/LmdbStore.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <vector>

namespace harklet::server {

namespace {

namespace fs = std::filesystem;

// Address space only: the file grows as postings arrive. A terabyte covers
// tens of billions of postings on one machine.
constexpr std::size_t MAP_SIZE = std::size_t{1} << 40;
constexpr unsigned int MAX_READERS = 1024;
constexpr const char* HASH_COUNT_KEY = "hash-count";

void check(int rc, const std::string& what) {
    if (rc != MDB_SUCCESS)
        throw StoreError(StoreErrorKind::Io, what + ": " + mdb_strerror(rc));
}

MDB_val valOf(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }

} // namespace

class LmdbStore::ReadTxn {
public:
    explicit ReadTxn(MDB_env* env) { check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "cannot read the index"); }
    ~ReadTxn() {
        if (txn)
            mdb_txn_abort(txn);
    }
    // Only needed to keep database handles opened in it: an aborted
    // transaction closes them.
    void commit() {
        const int rc = mdb_txn_commit(txn);
        txn = nullptr;
        check(rc, "cannot open the index");
    }
    ReadTxn(const ReadTxn&) = delete;
    ReadTxn& operator=(const ReadTxn&) = delete;
    MDB_txn* txn = nullptr;
};

class LmdbStore::WriteTxn {
public:
    explicit WriteTxn(MDB_env* env) { check(mdb_txn_begin(env, nullptr, 0, &txn), "cannot write the index"); }
    ~WriteTxn() {
        if (txn)
            mdb_txn_abort(txn);
    }
    WriteTxn(const WriteTxn&) = delete;
    WriteTxn& operator=(const WriteTxn&) = delete;
    void commit() {
        const int rc = mdb_txn_commit(txn);
        txn = nullptr;
        check(rc, "cannot commit to the index");
    }
    MDB_txn* txn = nullptr;
};

class CursorHandle {
public:
    CursorHandle(MDB_txn* txn, MDB_dbi dbi) { check(mdb_cursor_open(txn, dbi, &cursor), "cannot open a cursor"); }
    ~CursorHandle() { mdb_cursor_close(cursor); }
    CursorHandle(const CursorHandle&) = delete;
    CursorHandle& operator=(const CursorHandle&) = delete;
    MDB_cursor* cursor = nullptr;
};

namespace {

uint64_t readCounter(MDB_txn* txn, MDB_dbi meta, const char* key) {
    std::string k(key);
    MDB_val kv = valOf(k), v;
    if (mdb_get(txn, meta, &kv, &v) != MDB_SUCCESS || v.mv_size != sizeof(uint64_t))
        return 0;
    uint64_t n;
    std::memcpy(&n, v.mv_data, sizeof n);
    return n;
}

void writeCounter(MDB_txn* txn, MDB_dbi meta, const char* key, uint64_t n) {
    std::string k(key);
    MDB_val kv = valOf(k), v{sizeof n, &n};
    check(mdb_put(txn, meta, &kv, &v, 0), "cannot write the index's counts");
}

} // namespace

LmdbStore::LmdbStore(const std::string& folder, const FingerprintParams& params, StoreAccess access)
    : folder_(folder), access_(access) {
    std::error_code ec;
    if (access == StoreAccess::ReadOnly) {
        if (!fs::exists(fs::path(folder) / "data.mdb", ec))
            throw StoreError(StoreErrorKind::Missing, "no index in " + folder);
    } else {
        fs::create_directories(folder, ec);
        if (ec)
            throw StoreError(StoreErrorKind::Io, "cannot make the index folder " + folder + ": " + ec.message());
    }

    check(mdb_env_create(&env_), "cannot start LMDB");
    // From here the destructor does not run if the constructor throws.
    try {
        check(mdb_env_set_mapsize(env_, MAP_SIZE), "cannot size the index map");
        check(mdb_env_set_maxdbs(env_, 4), "cannot set up the index");
        check(mdb_env_set_maxreaders(env_, MAX_READERS), "cannot set up the index");
        // MDB_NOTLS: read transactions are not tied to a thread's slot, so
        // any thread may look up; MDB_NORDAHEAD: lookups are random reads.
        unsigned int flags = MDB_NOTLS | MDB_NORDAHEAD;
        if (access == StoreAccess::ReadOnly)
            flags |= MDB_RDONLY;
        check(mdb_env_open(env_, folder.c_str(), flags, 0644), "cannot open the index in " + folder);

        WriteTxn* writer = nullptr;
        std::unique_ptr<WriteTxn> write;
        std::unique_ptr<ReadTxn> read;
        MDB_txn* txn;
        if (access == StoreAccess::ReadWrite) {
            write = std::make_unique<WriteTxn>(env_);
            writer = write.get();
            txn = write->txn;
        } else {
            read = std::make_unique<ReadTxn>(env_);
            txn = read->txn;
        }
        const unsigned int create = writer ? MDB_CREATE : 0;
        int rc = mdb_dbi_open(txn, "postings", create | MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERKEY | MDB_INTEGERDUP,
                              &postings_);
        if (rc == MDB_NOTFOUND)
            throw StoreError(StoreErrorKind::Missing, "no index in " + folder);
        check(rc, "cannot open the postings of " + folder);
        check(mdb_dbi_open(txn, "meta", create, &meta_), "cannot open the index's metadata in " + folder);

        const std::string mine = params.serialiseIndexParams();
        std::string key = PARAMS_META_KEY;
        MDB_val kv = valOf(key), v;
        rc = mdb_get(txn, meta_, &kv, &v);
        if (rc == MDB_SUCCESS) {
            const std::string stored(static_cast<const char*>(v.mv_data), v.mv_size);
            const std::string difference = params.compareIndexParams(stored);
            if (!difference.empty())
                throw StoreError(StoreErrorKind::ParamsMismatch,
                                 "the index in " + folder + " was made with other fingerprint parameters (" +
                                     difference + "); index the music again into a new folder");
        } else if (rc == MDB_NOTFOUND && writer) {
            MDB_val mv = valOf(mine);
            check(mdb_put(txn, meta_, &kv, &mv, 0), "cannot record the fingerprint parameters");
        } else if (rc != MDB_NOTFOUND) {
            check(rc, "cannot read the index's parameters");
        }
        if (writer)
            writer->commit();
        else
            read->commit();
    } catch (...) {
        mdb_env_close(env_);
        throw;
    }
}

LmdbStore::~LmdbStore() { mdb_env_close(env_); }

void LmdbStore::appendBatch(std::span<const HashPostings> batch) {
    if (access_ != StoreAccess::ReadWrite)
        throw StoreError(StoreErrorKind::Io, "the index in " + folder_ + " is open read-only");
    WriteTxn w(env_);
    uint64_t hashes = readCounter(w.txn, meta_, HASH_COUNT_KEY);
    {
        CursorHandle c(w.txn, postings_);
        for (const HashPostings& hp : batch) {
            if (hp.postings.empty())
                continue;
            uint32_t hash = hp.hash;
            MDB_val key{sizeof hash, &hash}, data;
            if (mdb_cursor_get(c.cursor, &key, &data, MDB_SET) == MDB_NOTFOUND)
                ++hashes;
            key = {sizeof hash, &hash};
            MDB_val items[2] = {{sizeof(Posting), const_cast<Posting*>(hp.postings.data())},
                                {hp.postings.size(), nullptr}};
            check(mdb_cursor_put(c.cursor, &key, items, MDB_MULTIPLE), "cannot add postings");
        }
    }
    writeCounter(w.txn, meta_, HASH_COUNT_KEY, hashes);
    w.commit();
}

std::span<const Posting> LmdbStore::readDuplicates(MDB_cursor* cursor, const MDB_val& current,
                                                   std::vector<Posting>& out) const {
    out.clear();
    std::size_t count = 0;
    check(mdb_cursor_count(cursor, &count), "cannot count postings");
    if (count == 1) {
        // A lone value is not kept as a duplicate set, and MDB_GET_MULTIPLE
        // gives nothing for it.
        out.resize(1);
        std::memcpy(out.data(), current.mv_data, sizeof(Posting));
        return out;
    }
    MDB_val key, data;
    int rc = mdb_cursor_get(cursor, &key, &data, MDB_GET_MULTIPLE);
    bool first = true;
    std::span<const Posting> direct;
    while (rc == MDB_SUCCESS) {
        const std::size_t n = data.mv_size / sizeof(Posting);
        // Small duplicate sets live inside a leaf node, where LMDB only
        // aligns to 2 bytes; such pieces are copied.
        const bool aligned = reinterpret_cast<uintptr_t>(data.mv_data) % alignof(Posting) == 0;
        MDB_val k2, next;
        const int more = mdb_cursor_get(cursor, &k2, &next, MDB_NEXT_MULTIPLE);
        if (first && more != MDB_SUCCESS && aligned)
            return {static_cast<const Posting*>(data.mv_data), n};
        if (!direct.empty()) {
            out.insert(out.end(), direct.begin(), direct.end());
            direct = {};
        }
        const std::size_t at = out.size();
        out.resize(at + n);
        std::memcpy(out.data() + at, data.mv_data, n * sizeof(Posting));
        first = false;
        data = next;
        rc = more;
    }
    if (rc != MDB_NOTFOUND && rc != MDB_SUCCESS)
        check(rc, "cannot read postings");
    return out;
}

void LmdbStore::lookup(std::span<const uint32_t> hashes, const PostingsCallback& callback) const {
    thread_local std::vector<uint32_t> sorted;
    thread_local std::vector<Posting> buffer;
    sorted.assign(hashes.begin(), hashes.end());
    // Ascending keys walk the tree in order, which keeps pages warm.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    ReadTxn r(env_);
    CursorHandle c(r.txn, postings_);
    for (uint32_t hash : sorted) {
        MDB_val key{sizeof hash, &hash}, data;
        const int rc = mdb_cursor_get(c.cursor, &key, &data, MDB_SET);
        if (rc == MDB_NOTFOUND)
            continue;
        check(rc, "cannot look up postings");
        const std::span<const Posting> postings = readDuplicates(c.cursor, data, buffer);
        if (!postings.empty())
            callback(hash, postings);
    }
}

void LmdbStore::removeTracks(std::span<const uint32_t> tracks) {
    if (tracks.empty())
        return;
    if (access_ != StoreAccess::ReadWrite)
        throw StoreError(StoreErrorKind::Io, "the index in " + folder_ + " is open read-only");
    const std::unordered_set<uint32_t> gone(tracks.begin(), tracks.end());
    WriteTxn w(env_);
    uint64_t hashes = readCounter(w.txn, meta_, HASH_COUNT_KEY);
    {
        CursorHandle c(w.txn, postings_);
        std::vector<Posting> buffer, doomed;
        MDB_val key, data;
        int rc = mdb_cursor_get(c.cursor, &key, &data, MDB_FIRST);
        while (rc == MDB_SUCCESS) {
            uint32_t hash;
            std::memcpy(&hash, key.mv_data, sizeof hash);
            const std::span<const Posting> postings = readDuplicates(c.cursor, data, buffer);
            doomed.clear();
            for (Posting p : postings)
                if (gone.count(postingTrack(p)))
                    doomed.push_back(p);
            if (!doomed.empty()) {
                if (doomed.size() == postings.size()) {
                    MDB_val k{sizeof hash, &hash};
                    check(mdb_del(w.txn, postings_, &k, nullptr), "cannot remove postings");
                    --hashes;
                } else {
                    for (Posting p : doomed) {
                        MDB_val k{sizeof hash, &hash}, d{sizeof p, &p};
                        check(mdb_del(w.txn, postings_, &k, &d), "cannot remove postings");
                    }
                }
            }
            if (hash == UINT32_MAX)
                break;
            uint32_t next = hash + 1;
            key = {sizeof next, &next};
            rc = mdb_cursor_get(c.cursor, &key, &data, MDB_SET_RANGE);
        }
        if (rc != MDB_NOTFOUND && rc != MDB_SUCCESS)
            check(rc, "cannot walk the postings");
    }
    writeCounter(w.txn, meta_, HASH_COUNT_KEY, hashes);
    w.commit();
}

StoreCounts LmdbStore::counts() const {
    ReadTxn r(env_);
    MDB_stat stat;
    check(mdb_stat(r.txn, postings_, &stat), "cannot read the index's size");
    MDB_envinfo info;
    check(mdb_env_info(env_, &info), "cannot read the index's size");
    MDB_stat envStat;
    check(mdb_env_stat(env_, &envStat), "cannot read the index's size");
    StoreCounts c;
    c.postings = stat.ms_entries;
    c.hashes = readCounter(r.txn, meta_, HASH_COUNT_KEY);
    c.bytes = static_cast<uint64_t>(info.me_last_pgno + 1) * envStat.ms_psize;
    return c;
}

void LmdbStore::forEach(const PostingsCallback& callback) const {
    ReadTxn r(env_);
    CursorHandle c(r.txn, postings_);
    std::vector<Posting> buffer;
    MDB_val key, data;
    int rc = mdb_cursor_get(c.cursor, &key, &data, MDB_FIRST);
    while (rc == MDB_SUCCESS) {
        uint32_t hash;
        std::memcpy(&hash, key.mv_data, sizeof hash);
        callback(hash, readDuplicates(c.cursor, data, buffer));
        rc = mdb_cursor_get(c.cursor, &key, &data, MDB_NEXT_NODUP);
    }
    if (rc != MDB_NOTFOUND)
        check(rc, "cannot walk the postings");
}

std::optional<std::string> LmdbStore::getMeta(const std::string& key) const {
    ReadTxn r(env_);
    MDB_val kv = valOf(key), v;
    const int rc = mdb_get(r.txn, meta_, &kv, &v);
    if (rc == MDB_NOTFOUND)
        return std::nullopt;
    check(rc, "cannot read the index's metadata");
    return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
}

void LmdbStore::putMeta(const std::string& key, const std::string& value) {
    if (access_ != StoreAccess::ReadWrite)
        throw StoreError(StoreErrorKind::Io, "the index in " + folder_ + " is open read-only");
    if (key == PARAMS_META_KEY || key == HASH_COUNT_KEY)
        throw StoreError(StoreErrorKind::Io, "the metadata key " + key + " belongs to the store");
    WriteTxn w(env_);
    MDB_val kv = valOf(key), v = valOf(value);
    check(mdb_put(w.txn, meta_, &kv, &v, 0), "cannot write the index's metadata");
    w.commit();
}

std::string LmdbStore::describe() const { return "LMDB index " + folder_; }

} // namespace harklet::server
