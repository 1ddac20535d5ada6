// LMDB posting store. A key per hash would cost LMDB's per-key overhead
// (node, key, sub-page header: 20 to 30 bytes) for lists of one or two
// postings, several times the posting itself at a collection's usual size. So
// a key holds a bucket of 256 hashes (the hash without its low 8 bits), and
// each duplicate carries the hash's low bits above the posting:
//   low hash bits (8) | track id (32) | anchor frame (24)
// Duplicates sort numerically (MDB_INTEGERDUP), so one hash's postings are a
// contiguous run, ordered by track and frame, found with MDB_GET_BOTH_RANGE
// and read a page at a time with MDB_GET_MULTIPLE. 24 bits of frames are 37
// hours; later landmarks of longer files are not stored. Keys and values are
// native integers, so an index is tied to the byte order of the machine that
// made it, like any LMDB file.
#include "server/store/lmdb/LmdbStore.h"

#include "server/fingerprint/Fingerprinter.h"
#include "server/store/lmdb/PageCheck.h"
#include "server/store/lmdb/PostingReader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace harklet::server {

namespace {

namespace fs = std::filesystem;

// Address space only: the file grows as postings arrive. A terabyte covers
// tens of billions of postings on one machine. Where the process may not
// reserve that much (a limit on its address space, a sanitizer's shadow
// memory), the map is asked for again at a quarter of the size, down to 16 GiB.
constexpr std::size_t MAP_SIZE = std::size_t{1} << 40;
constexpr std::size_t SMALLEST_MAP_SIZE = std::size_t{1} << 34;
constexpr unsigned int MAX_READERS = 1024;
constexpr const char* HASH_COUNT_KEY = "hash-count";
constexpr const char* LAYOUT_KEY = "store-layout";
constexpr const char* LAYOUT = "bucket8-track32-frame24";
constexpr const char* USERS_LOCK = "users.lock";
constexpr const char* COMPACT_COPY = "data.mdb.compacting";

constexpr uint32_t BUCKET_BITS = 8;
// How many lookups ahead a bucket's node is fetched.
constexpr std::size_t PREFETCH_AHEAD = 8;
constexpr uint32_t FRAME_BITS = 24;
constexpr uint64_t FRAME_MASK = (uint64_t{1} << FRAME_BITS) - 1;

uint32_t bucketOf(uint32_t hash) { return hash >> BUCKET_BITS; }
uint64_t lowOf(uint32_t hash) { return hash & ((1u << BUCKET_BITS) - 1); }
uint64_t lowOfValue(uint64_t value) { return value >> 56; }
uint64_t encode(uint32_t hash, Posting p)
{
    return lowOf(hash) << 56 | static_cast<uint64_t>(postingTrack(p)) << FRAME_BITS | postingFrame(p);
}
Posting decode(uint64_t value)
{
    return makePosting(static_cast<uint32_t>(value >> FRAME_BITS), static_cast<uint32_t>(value & FRAME_MASK));
}
// LMDB aligns duplicates inside a leaf node to 2 bytes only.
uint64_t load(const void* base, std::size_t i)
{
    uint64_t v;
    std::memcpy(&v, static_cast<const char*>(base) + i * sizeof v, sizeof v);
    return v;
}

void check(int rc, const std::string& what)
{
    if (rc != MDB_SUCCESS)
        throw StoreError(StoreErrorKind::IO, what + ": " + mdb_strerror(rc));
}

// LMDB checks some of what it reads with assertions, which end the process
// once this returns; thrown instead, the transaction under way is unwound
// and aborted like any other that fails.
void onLmdbAssertion(MDB_env*, const char* message)
{
    throw StoreError(StoreErrorKind::IO, std::string("the index is damaged: ") + message);
}

// A value read from LMDB as postings: whole 8-byte values within a page.
// Any other shape comes from a damaged page, and is not read past.
void checkPostings(const MDB_val& v)
{
    if (v.mv_size % sizeof(uint64_t) != 0 || v.mv_size == 0 || v.mv_size > 65536 || v.mv_data == nullptr)
        throw StoreError(StoreErrorKind::IO,
                         "the index is damaged: a list of postings is " + std::to_string(v.mv_size) + " bytes");
}

uint32_t bucketKey(const MDB_val& key)
{
    if (key.mv_size != sizeof(uint32_t))
        throw StoreError(StoreErrorKind::IO,
                         "the index is damaged: a key of postings is " + std::to_string(key.mv_size) + " bytes");
    uint32_t bucket;
    std::memcpy(&bucket, key.mv_data, sizeof bucket);
    return bucket;
}

// Where this process maps the file open as `fd`; LMDB does not say (its
// environment's information names a map address only when it was fixed).
void* mappingOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return nullptr;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps)
        return nullptr;
    void* found = nullptr;
    char line[4096];
    while (!found && std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0, offset = 0, inode = 0;
        unsigned major = 0, minor = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s %lx %x:%x %lu", &start, &end, perms, &offset, &major, &minor, &inode) == 7 &&
            offset == 0 && inode == st.st_ino && major == major(st.st_dev) && minor == minor(st.st_dev))
            found = reinterpret_cast<void*>(start);
    }
    std::fclose(maps);
    return found;
}

MDB_val valOf(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }

int lockFile(int fd, int operation)
{
    int rc;
    while ((rc = ::flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return rc;
}

uint64_t sizeOf(const fs::path& file)
{
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

} // namespace

class LmdbStore::ReadTxn {
public:
    explicit ReadTxn(const LmdbStore& store)
    {
        store.checkFileSize();
        check(mdb_txn_begin(store.env_, nullptr, MDB_RDONLY, &txn), "cannot read the index");
    }
    ~ReadTxn()
    {
        if (txn)
            mdb_txn_abort(txn);
    }
    // Only needed to keep database handles opened in it: an aborted
    // transaction closes them.
    void commit()
    {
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
    explicit WriteTxn(const LmdbStore& store) : store_(store)
    {
        store.checkFileSize();
        check(mdb_txn_begin(store.env_, nullptr, 0, &txn), "cannot write the index");
    }
    ~WriteTxn()
    {
        if (txn)
            mdb_txn_abort(txn);
    }
    WriteTxn(const WriteTxn&) = delete;
    WriteTxn& operator=(const WriteTxn&) = delete;
    void commit()
    {
        const int rc = mdb_txn_commit(txn);
        txn = nullptr;
        if (rc != MDB_SUCCESS)
            store_.writeFailed(rc, "cannot commit to the index");
    }
    MDB_txn* txn = nullptr;

private:
    const LmdbStore& store_;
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

uint64_t readCounter(MDB_txn* txn, MDB_dbi meta, const char* key)
{
    std::string k(key);
    MDB_val kv = valOf(k), v;
    if (mdb_get(txn, meta, &kv, &v) != MDB_SUCCESS || v.mv_size != sizeof(uint64_t))
        return 0;
    uint64_t n;
    std::memcpy(&n, v.mv_data, sizeof n);
    return n;
}

void writeCounter(MDB_txn* txn, MDB_dbi meta, const char* key, uint64_t n)
{
    std::string k(key);
    MDB_val kv = valOf(k), v{sizeof n, &n};
    check(mdb_put(txn, meta, &kv, &v, 0), "cannot write the index's counts");
}

} // namespace

LmdbStore::LmdbStore(const std::string& folder, const FingerprintParams& params, StoreAccess access)
    : folder_(folder), params_(params), access_(access)
{
    std::error_code ec;
    if (access == StoreAccess::READ_ONLY) {
        if (!fs::exists(fs::path(folder) / "data.mdb", ec))
            throw StoreError(StoreErrorKind::MISSING, "no index in " + folder);
    } else {
        fs::create_directories(folder, ec);
        if (ec)
            throw StoreError(StoreErrorKind::IO, "cannot make the index folder " + folder + ": " + ec.message());
    }

    // Held shared until the store closes; waits while a writer compacts.
    const std::string users = (fs::path(folder) / USERS_LOCK).string();
    usersFd_ = ::open(users.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (usersFd_ < 0)
        usersFd_ = ::open(users.c_str(), O_RDONLY | O_CLOEXEC); // a folder we may not write in
    if (usersFd_ >= 0 && lockFile(usersFd_, LOCK_SH) != 0) {
        ::close(usersFd_);
        usersFd_ = -1;
    }
    if (usersFd_ < 0 && access == StoreAccess::READ_WRITE)
        throw StoreError(StoreErrorKind::IO, "cannot open " + users + ": " + std::strerror(errno));
    try {
        openEnvironment();
    } catch (...) {
        closeEnvironment();
        if (usersFd_ >= 0)
            ::close(usersFd_);
        throw;
    }
}

void LmdbStore::openEnvironment()
{
    const std::string& folder = folder_;
    const FingerprintParams& params = params_;
    const StoreAccess access = access_;
    // MDB_NOTLS: read transactions are not tied to a thread's slot, so any
    // thread may look up; MDB_NORDAHEAD: lookups are random reads.
    unsigned int flags = MDB_NOTLS | MDB_NORDAHEAD;
    if (access == StoreAccess::READ_ONLY)
        flags |= MDB_RDONLY;
    for (std::size_t mapSize = MAP_SIZE;; mapSize /= 4) {
        // A reader that may not write lock.mdb (a folder it may only read)
        // reads without LMDB's lock table, when no writer has the index open.
        if (access == StoreAccess::READ_ONLY && !(flags & MDB_NOLOCK) && !mayWriteLockFile()) {
            lockWithoutLmdb();
            flags |= MDB_NOLOCK;
        }
        check(mdb_env_create(&env_), "cannot start LMDB");
        int rc = mdb_env_set_mapsize(env_, mapSize);
        if (rc == MDB_SUCCESS)
            rc = mdb_env_set_maxdbs(env_, 4);
        if (rc == MDB_SUCCESS)
            rc = mdb_env_set_maxreaders(env_, MAX_READERS);
        if (rc == MDB_SUCCESS)
            rc = mdb_env_open(env_, folder.c_str(), flags, 0644);
        if (rc == MDB_SUCCESS)
            break;
        // A failed open leaves the handle fit only for closing.
        mdb_env_close(env_);
        env_ = nullptr;
        if (rc != ENOMEM || mapSize / 4 < SMALLEST_MAP_SIZE) {
            if (rc == MDB_INVALID || rc == MDB_CORRUPTED || rc == MDB_VERSION_MISMATCH)
                throw StoreError(StoreErrorKind::IO,
                                 damaged(std::string("it does not begin as an index does: ") + mdb_strerror(rc)));
            check(rc, "cannot open the index in " + folder);
        }
    }
    mdb_env_set_assert(env_, onLmdbAssertion);
    if (int fd = -1; mdb_env_get_fd(env_, &fd) == MDB_SUCCESS)
        map_ = mappingOf(fd);
    if (access == StoreAccess::READ_WRITE) {
        try {
            keepLocklessReadersOut();
        } catch (...) {
            closeEnvironment();
            throw;
        }
    }
    // From here the destructor does not run if the constructor throws.
    try {

        std::unique_ptr<WriteTxn> write;
        std::unique_ptr<ReadTxn> read;
        MDB_txn* txn;
        if (access == StoreAccess::READ_WRITE) {
            write = std::make_unique<WriteTxn>(*this);
            txn = write->txn;
        } else {
            read = std::make_unique<ReadTxn>(*this);
            txn = read->txn;
        }
        checkPages(txn, write != nullptr);
        const unsigned int create = write ? MDB_CREATE : 0;
        int rc = mdb_dbi_open(txn, "postings", create | MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERKEY | MDB_INTEGERDUP,
                              &postings_);
        if (rc == MDB_NOTFOUND)
            throw StoreError(StoreErrorKind::MISSING, "no index in " + folder);
        check(rc, "cannot open the postings of " + folder);
        check(mdb_dbi_open(txn, "meta", create, &meta_), "cannot open the index's metadata in " + folder);

        // What is stored, and how: both must be what this program makes.
        const std::pair<std::string, std::string> expected[] = {
            {PARAMS_META_KEY, params.serialiseIndexParams()},
            {LAYOUT_KEY, LAYOUT},
        };
        MDB_stat stat;
        check(mdb_stat(txn, postings_, &stat), "cannot read the index");
        for (const auto& [key, mine] : expected) {
            MDB_val kv = valOf(key), v;
            rc = mdb_get(txn, meta_, &kv, &v);
            if (rc == MDB_SUCCESS) {
                const std::string stored(static_cast<const char*>(v.mv_data), v.mv_size);
                const std::string difference =
                    key == PARAMS_META_KEY ? params.compareIndexParams(stored)
                                           : (stored == mine ? "" : "its layout is " + stored + ", not " + mine);
                if (!difference.empty())
                    throw StoreError(StoreErrorKind::PARAMS_MISMATCH,
                                     "the index in " + folder + " was made with other fingerprint parameters (" +
                                         difference + "); index the music again into a new folder");
            } else if (rc == MDB_NOTFOUND && stat.ms_entries > 0) {
                throw StoreError(StoreErrorKind::PARAMS_MISMATCH, "the index in " + folder +
                                                                      " does not say how it was made (no " + key +
                                                                      "); index the music again into a new folder");
            } else if (rc == MDB_NOTFOUND && write) {
                MDB_val mv = valOf(mine);
                check(mdb_put(txn, meta_, &kv, &mv, 0), "cannot record how the index is made");
            } else if (rc != MDB_NOTFOUND) {
                check(rc, "cannot read the index's parameters");
            }
        }
        if (write)
            write->commit();
        else
            read->commit();
    } catch (...) {
        closeEnvironment();
        throw;
    }
}

LmdbStore::~LmdbStore()
{
    closeEnvironment();
    if (usersFd_ >= 0)
        ::close(usersFd_);
}

void LmdbStore::closeEnvironment()
{
    if (env_)
        mdb_env_close(env_);
    env_ = nullptr;
    map_ = nullptr;
    bucketNodes_.reset();
    if (locklessFd_ >= 0)
        ::close(locklessFd_);
    locklessFd_ = -1;
    // Only now: closing any descriptor of lock.mdb drops every lock this
    // process holds on it, the environment's included.
    if (lmdbLockFd_ >= 0)
        ::close(lmdbLockFd_);
    lmdbLockFd_ = -1;
}

// Readers without LMDB's lock table are not seen by writers, which would
// reuse pages they still read. So the two keep apart with flock() on files
// that both may open: a lockless reader holds data.mdb shared for as long as
// it reads, and first sees that no writer holds lock.mdb; a writer holds
// lock.mdb shared, and first sees that no reader holds data.mdb. (flock()
// locks are apart from the fcntl() ones LMDB takes on lock.mdb.) Of two that
// start at once, both may refuse, never both go on.
bool LmdbStore::mayWriteLockFile() const
{
    const fs::path lock = fs::path(folder_) / "lock.mdb";
    if (::access(lock.c_str(), W_OK) == 0)
        return true;
    if (errno == ENOENT)
        return ::access(folder_.c_str(), W_OK) == 0 || errno != EACCES;
    return errno != EACCES;
}

void LmdbStore::lockWithoutLmdb()
{
    const std::string data = (fs::path(folder_) / "data.mdb").string();
    locklessFd_ = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
    if (locklessFd_ < 0 || lockFile(locklessFd_, LOCK_SH) != 0)
        throw StoreError(StoreErrorKind::IO, "cannot open " + data + ": " + std::strerror(errno));
    const int lmdbLock = ::open((fs::path(folder_) / "lock.mdb").c_str(), O_RDONLY | O_CLOEXEC);
    const bool writer = lmdbLock >= 0 && lockFile(lmdbLock, LOCK_EX | LOCK_NB) != 0;
    if (lmdbLock >= 0)
        ::close(lmdbLock);
    if (writer) {
        ::close(locklessFd_);
        locklessFd_ = -1;
        throw StoreError(StoreErrorKind::IO, "the index in " + folder_ +
                                                 " is being written, and this process may not write its lock file "
                                                 "(lock.mdb) to read beside the writer; try again when it ends");
    }
}

void LmdbStore::keepLocklessReadersOut()
{
    lmdbLockFd_ = ::open((fs::path(folder_) / "lock.mdb").c_str(), O_RDWR | O_CLOEXEC);
    if (lmdbLockFd_ < 0 || lockFile(lmdbLockFd_, LOCK_SH) != 0)
        throw StoreError(StoreErrorKind::IO, "cannot lock the index in " + folder_ + ": " + std::strerror(errno));
    const int data = ::open((fs::path(folder_) / "data.mdb").c_str(), O_RDONLY | O_CLOEXEC);
    const bool reader = data >= 0 && lockFile(data, LOCK_EX | LOCK_NB) != 0;
    if (data >= 0)
        ::close(data);
    if (reader)
        throw StoreError(StoreErrorKind::IO, "the index in " + folder_ +
                                                 " is being read by a process that may not write its lock file "
                                                 "(lock.mdb); it cannot be written until that one ends");
}

std::string LmdbStore::damaged(const std::string& how) const
{
    return "the index in " + folder_ + " is damaged (" + how + "); remove the folder and index the music again";
}

void LmdbStore::checkPages(MDB_txn* txn, bool writer) const
{
    int fd = -1;
    struct stat st {};
    check(mdb_env_get_fd(env_, &fd), "cannot read the index");
    if (::fstat(fd, &st) != 0)
        throw StoreError(StoreErrorKind::IO, "cannot read the index in " + folder_ + ": " + std::strerror(errno));
    MDB_stat stat;
    check(mdb_env_stat(env_, &stat), "cannot read the index");
    PageCheckInput in;
    in.fd = fd;
    in.fileBytes = static_cast<uint64_t>(st.st_size);
    in.pageSize = stat.ms_psize;
    // A write transaction has the number its commit will give the meta page.
    in.txnid = mdb_txn_id(txn) - (writer ? 1 : 0);
    if (const std::string fault = checkLmdbPages(in); !fault.empty())
        throw StoreError(StoreErrorKind::IO, damaged(fault));
}

void LmdbStore::checkFileSize() const
{
    // LMDB reads data.mdb through a map of the whole file; a page it names
    // past the file's end would be answered by the kernel with SIGBUS. So
    // every transaction first sees that the file holds the last page the
    // newest meta page names. (A file cut while a transaction runs is not
    // caught; one cut between transactions is, at the next.)
    int fd = -1;
    struct stat st {};
    MDB_envinfo info;
    MDB_stat stat;
    check(mdb_env_get_fd(env_, &fd), "cannot read the index");
    check(mdb_env_info(env_, &info), "cannot read the index");
    check(mdb_env_stat(env_, &stat), "cannot read the index");
    if (::fstat(fd, &st) != 0)
        throw StoreError(StoreErrorKind::IO, "cannot read the index in " + folder_ + ": " + std::strerror(errno));
    const uint64_t needed = (static_cast<uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize;
    if (static_cast<uint64_t>(st.st_size) < needed)
        throw StoreError(StoreErrorKind::IO, damaged("data.mdb is " + std::to_string(st.st_size) +
                                                     " bytes, but its pages need " + std::to_string(needed)));
}

void LmdbStore::writeFailed(int rc, const std::string& what) const
{
    // A write cut short (the disk filled up, or the file reached the size
    // limit) is EIO to LMDB, which says nothing of why; the reason is found
    // where it lies.
    std::string why = mdb_strerror(rc);
    if (rc == EIO || rc == ENOSPC || rc == EFBIG) {
        constexpr uint64_t NEARLY_FULL = 1 << 20;
        struct statvfs disk {};
        rlimit limit{};
        const uint64_t size = sizeOf(fs::path(folder_) / "data.mdb");
        if (::statvfs(folder_.c_str(), &disk) == 0 &&
            static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize < NEARLY_FULL)
            why = "no space left on the device that holds " + folder_;
        else if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                 size + NEARLY_FULL > limit.rlim_cur)
            why = "data.mdb has reached this process's file size limit of " + std::to_string(limit.rlim_cur) +
                  " bytes (ulimit -f)";
    }
    throw StoreError(StoreErrorKind::IO, what + ": " + why);
}

void LmdbStore::requireWriter() const
{
    if (access_ != StoreAccess::READ_WRITE)
        throw StoreError(StoreErrorKind::IO, "the index in " + folder_ + " is open read-only");
}

void LmdbStore::appendBatch(std::span<const HashPostings> batch)
{
    requireWriter();
    // Encoded values sorted by bucket then value: one MDB_MULTIPLE put per
    // bucket, with the values in order.
    std::vector<std::pair<uint32_t, uint64_t>> values;
    std::vector<uint32_t> hashes;
    for (const HashPostings& hp : batch) {
        bool any = false;
        for (Posting p : hp.postings)
            if (postingFrame(p) <= FRAME_MASK) {
                values.emplace_back(bucketOf(hp.hash), encode(hp.hash, p));
                any = true;
            }
        if (any)
            hashes.push_back(hp.hash);
    }
    std::sort(values.begin(), values.end());
    std::sort(hashes.begin(), hashes.end());

    // One transaction for the whole batch. A batch that dirties more pages
    // than one transaction may hold (random hashes into a large index) is
    // written again in parts of whole buckets; its tracks are only marked
    // complete in the catalogue after the last part, so an interruption in
    // between leaves them pending, and the next run redoes them.
    try {
        writeValues(values, hashes);
    } catch (const TxnFull&) {
        constexpr std::size_t PART_VALUES = 32768;
        std::size_t hashBegin = 0;
        for (std::size_t begin = 0; begin < values.size();) {
            std::size_t end = std::min(begin + PART_VALUES, values.size());
            while (end < values.size() && values[end].first == values[end - 1].first)
                ++end;
            const uint32_t lastBucket = values[end - 1].first;
            std::size_t hashEnd = hashBegin;
            while (hashEnd < hashes.size() && bucketOf(hashes[hashEnd]) <= lastBucket)
                ++hashEnd;
            writeValues(std::span(values).subspan(begin, end - begin),
                        std::span(hashes).subspan(hashBegin, hashEnd - hashBegin));
            begin = end;
            hashBegin = hashEnd;
        }
    }
}

void LmdbStore::writeValues(std::span<const std::pair<uint32_t, uint64_t>> values, std::span<const uint32_t> hashes)
{
    WriteTxn w(*this);
    uint64_t hashCount = readCounter(w.txn, meta_, HASH_COUNT_KEY);
    {
        CursorHandle c(w.txn, postings_);
        for (uint32_t hash : hashes)
            if (!hasHash(c.cursor, hash))
                ++hashCount;
        std::vector<uint64_t> run;
        for (std::size_t i = 0; i < values.size();) {
            uint32_t bucket = values[i].first;
            run.clear();
            for (; i < values.size() && values[i].first == bucket; ++i)
                run.push_back(values[i].second);
            MDB_val key{sizeof bucket, &bucket};
            MDB_val items[2] = {{sizeof(uint64_t), run.data()}, {run.size(), nullptr}};
            const int rc = mdb_cursor_put(c.cursor, &key, items, MDB_MULTIPLE);
            if (rc == MDB_TXN_FULL)
                throw TxnFull{};
            // A put may write pages out when the transaction holds many.
            if (rc != MDB_SUCCESS)
                writeFailed(rc, "cannot add postings");
        }
    }
    writeCounter(w.txn, meta_, HASH_COUNT_KEY, hashCount);
    w.commit();
}

void LmdbStore::readBucket(MDB_cursor* cursor, const MDB_val& current, std::vector<uint64_t>& values) const
{
    values.clear();
    std::size_t count = 0;
    check(mdb_cursor_count(cursor, &count), "cannot count postings");
    if (count == 1) {
        // A lone value is not kept as a duplicate set, and MDB_GET_MULTIPLE
        // gives nothing for it.
        checkPostings(current);
        values.push_back(load(current.mv_data, 0));
        return;
    }
    MDB_val key, data;
    int rc = mdb_cursor_get(cursor, &key, &data, MDB_GET_MULTIPLE);
    while (rc == MDB_SUCCESS) {
        checkPostings(data);
        const std::size_t n = data.mv_size / sizeof(uint64_t);
        for (std::size_t i = 0; i < n; ++i)
            values.push_back(load(data.mv_data, i));
        rc = mdb_cursor_get(cursor, &key, &data, MDB_NEXT_MULTIPLE);
    }
    if (rc != MDB_NOTFOUND)
        check(rc, "cannot read postings");
}

bool LmdbStore::hasHash(MDB_cursor* cursor, uint32_t hash) const
{
    uint32_t bucket = bucketOf(hash);
    uint64_t from = lowOf(hash) << 56;
    MDB_val key{sizeof bucket, &bucket}, data{sizeof from, &from};
    const int rc = mdb_cursor_get(cursor, &key, &data, MDB_GET_BOTH_RANGE);
    if (rc == MDB_NOTFOUND)
        return false;
    check(rc, "cannot look up postings");
    checkPostings(data);
    return lowOfValue(load(data.mv_data, 0)) == lowOf(hash);
}

bool LmdbStore::readHash(MDB_cursor* cursor, uint32_t hash, std::vector<Posting>& out) const
{
    out.clear();
    uint32_t bucket = bucketOf(hash);
    const uint64_t low = lowOf(hash);
    uint64_t from = low << 56;
    MDB_val key{sizeof bucket, &bucket}, data{sizeof from, &from};
    int rc = mdb_cursor_get(cursor, &key, &data, MDB_GET_BOTH_RANGE);
    if (rc == MDB_NOTFOUND)
        return false;
    check(rc, "cannot look up postings");
    checkPostings(data);
    if (lowOfValue(load(data.mv_data, 0)) != low)
        return false;
    std::size_t count = 0;
    check(mdb_cursor_count(cursor, &count), "cannot count postings");
    if (count == 1) {
        out.push_back(decode(load(data.mv_data, 0)));
        return true;
    }
    // MDB_GET_MULTIPLE gives the whole page the cursor stands on; the run
    // of this hash starts inside it and may go on into the next pages.
    rc = mdb_cursor_get(cursor, &key, &data, MDB_GET_MULTIPLE);
    while (rc == MDB_SUCCESS) {
        checkPostings(data);
        const std::size_t n = data.mv_size / sizeof(uint64_t);
        std::size_t lo = 0, hi = n;
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (load(data.mv_data, mid) < from)
                lo = mid + 1;
            else
                hi = mid;
        }
        std::size_t i = lo;
        for (; i < n; ++i) {
            const uint64_t v = load(data.mv_data, i);
            if (lowOfValue(v) != low)
                break;
            out.push_back(decode(v));
        }
        if (i < n)
            break;
        rc = mdb_cursor_get(cursor, &key, &data, MDB_NEXT_MULTIPLE);
    }
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND)
        check(rc, "cannot read postings");
    return !out.empty();
}

void LmdbStore::lookup(std::span<const uint32_t> hashes, const PostingsCallback& callback) const
{
    thread_local std::vector<uint32_t> sorted;
    thread_local std::vector<Posting> buffer;
    sorted.assign(hashes.begin(), hashes.end());
    // Ascending keys walk the tree in order, which keeps pages warm.
    if (!std::is_sorted(sorted.begin(), sorted.end()))
        std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    ReadTxn r(*this);
    if (readerLookup(r.txn, sorted, buffer, callback))
        return;
    CursorHandle c(r.txn, postings_);
    for (uint32_t hash : sorted)
        if (readHash(c.cursor, hash, buffer))
            callback(hash, buffer);
}

bool LmdbStore::readerLookup(MDB_txn* txn, std::span<const uint32_t> sorted, std::vector<Posting>& buffer,
                             const PostingsCallback& callback) const
{
    int fd = -1;
    MDB_stat stat;
    MDB_envinfo info;
    check(mdb_env_get_fd(env_, &fd), "cannot read the index");
    check(mdb_env_stat(env_, &stat), "cannot read the index");
    check(mdb_env_info(env_, &info), "cannot read the index");
    std::optional<PostingReader> reader =
        reads_ == StoreReads::COPIED || map_ == nullptr
            ? PostingReader::open(fd, stat.ms_psize, mdb_txn_id(txn), "postings")
            : PostingReader::openMapped(fd, static_cast<const unsigned char*>(map_), info.me_mapsize, stat.ms_psize,
                                        mdb_txn_id(txn), "postings");
    if (!reader)
        return false;
    const std::shared_ptr<const BucketNodes> nodes =
        reads_ == StoreReads::MAPPED && map_ ? bucketNodes(*reader, mdb_txn_id(txn)) : nullptr;
    thread_local std::vector<uint64_t> values;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const uint32_t hash = sorted[i], bucket = bucketOf(hash);
        const uint64_t from = lowOf(hash) << 56, to = from | ~(uint64_t{0xFF} << 56);
        values.clear();
        if (nodes) {
            // The nodes of the buckets a few lookups ahead are fetched
            // meanwhile: the lookups wait on memory, not on each other.
            const std::vector<const unsigned char*>& of = nodes->nodes;
            if (i + PREFETCH_AHEAD < sorted.size()) {
                const uint32_t ahead = bucketOf(sorted[i + PREFETCH_AHEAD]);
                if (ahead < of.size() && of[ahead]) {
                    __builtin_prefetch(of[ahead]);
                    __builtin_prefetch(of[ahead] + 64);
                }
            }
            // A bucket past the table's is in no snapshot it was made of.
            if (bucket < of.size() && of[bucket] && nodes->mayHold(hash))
                reader->valuesOfNode(of[bucket], from, to, values, &nodes->spread);
        } else {
            reader->values(bucket, from, to, values);
        }
        if (values.empty())
            continue;
        buffer.clear();
        for (uint64_t v : values)
            buffer.push_back(decode(v));
        callback(hash, buffer);
    }
    return true;
}

std::shared_ptr<const LmdbStore::BucketNodes> LmdbStore::bucketNodes(PostingReader& reader, uint64_t txnid) const
{
    std::lock_guard lock(bucketNodesMutex_);
    if (bucketNodes_ && bucketNodes_->txnid >= txnid)
        return bucketNodes_->txnid == txnid && !bucketNodes_->nodes.empty() ? bucketNodes_ : nullptr;
    auto found = std::make_shared<BucketNodes>();
    found->txnid = txnid;
    // Without a table (a damaged page, or a key past the table's: hashes
    // wider than the fingerprint's), lookups in this snapshot walk the tree,
    // and only those that reach a damaged page fail.
    try {
        found->nodes = reader.keyNodes(uint32_t{1} << (HASH_BITS - BUCKET_BITS));
        found->spread = reader.spreadOf(found->nodes);
        found->held = reader.topBytesOf(found->nodes);
    } catch (const StoreError&) {
        found->nodes.clear();
    }
    bucketNodes_ = found;
    return found->nodes.empty() ? nullptr : found;
}

void LmdbStore::dropMappedPages()
{
    MDB_envinfo info;
    int fd = -1;
    struct stat st {};
    if (!env_ || map_ == nullptr || mdb_env_info(env_, &info) != MDB_SUCCESS ||
        mdb_env_get_fd(env_, &fd) != MDB_SUCCESS || ::fstat(fd, &st) != 0)
        return;
    // LMDB maps the file read-only and shared (it writes with pwrite), so
    // its pages are the page cache's: dropping them loses nothing, and a
    // reader that touches one meanwhile maps it again.
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), info.me_mapsize);
    ::madvise(map_, length, MADV_DONTNEED);
}

namespace {

// Calls `visit(hash, postings)` for every hash of a bucket, in ascending
// order; `values` are the bucket's raw values.
template <typename Visit>
void splitBucket(uint32_t bucket, const std::vector<uint64_t>& values, std::vector<Posting>& postings, Visit&& visit)
{
    for (std::size_t i = 0; i < values.size();) {
        const uint64_t low = lowOfValue(values[i]);
        postings.clear();
        for (; i < values.size() && lowOfValue(values[i]) == low; ++i)
            postings.push_back(decode(values[i]));
        visit(bucket << BUCKET_BITS | static_cast<uint32_t>(low), postings);
    }
}

} // namespace

void LmdbStore::removeTracks(std::span<const uint32_t> tracks)
{
    if (tracks.empty())
        return;
    requireWriter();
    // One pass over every bucket, so the test per posting must be cheap: a
    // flag per track id (ids are catalogue row numbers, dense from 1).
    const uint32_t highest = *std::max_element(tracks.begin(), tracks.end());
    std::vector<char> gone(static_cast<std::size_t>(highest) + 1, 0);
    for (uint32_t t : tracks)
        gone[t] = 1;
    auto doomed = [&](uint64_t v) {
        const uint32_t track = postingTrack(decode(v));
        return track <= highest && gone[track];
    };
    WriteTxn w(*this);
    uint64_t hashCount = 0; // counted afresh over what remains
    {
        CursorHandle c(w.txn, postings_);
        std::vector<uint64_t> values, kept, removed;
        MDB_val key, data;
        int rc = mdb_cursor_get(c.cursor, &key, &data, MDB_FIRST);
        while (rc == MDB_SUCCESS) {
            uint32_t bucket = bucketKey(key);
            readBucket(c.cursor, data, values);
            kept.clear();
            removed.clear();
            for (uint64_t v : values)
                (doomed(v) ? removed : kept).push_back(v);
            MDB_val k{sizeof bucket, &bucket};
            if (!removed.empty() && removed.size() * 8 < values.size()) {
                // A few: deleted one by one.
                for (uint64_t v : removed) {
                    MDB_val d{sizeof v, &v};
                    check(mdb_del(w.txn, postings_, &k, &d), "cannot remove postings");
                }
            } else if (!removed.empty()) {
                // Many: the bucket is written again with what stays, which
                // is cheaper than a search per deleted value.
                check(mdb_del(w.txn, postings_, &k, nullptr), "cannot remove postings");
                if (!kept.empty()) {
                    MDB_val items[2] = {{sizeof(uint64_t), kept.data()}, {kept.size(), nullptr}};
                    check(mdb_cursor_put(c.cursor, &k, items, MDB_MULTIPLE), "cannot remove postings");
                }
            }
            uint64_t previousLow = 256;
            for (uint64_t v : kept)
                if (lowOfValue(v) != previousLow) {
                    previousLow = lowOfValue(v);
                    ++hashCount;
                }
            if (bucket == UINT32_MAX)
                break;
            uint32_t next = bucket + 1;
            key = {sizeof next, &next};
            rc = mdb_cursor_get(c.cursor, &key, &data, MDB_SET_RANGE);
        }
        if (rc != MDB_NOTFOUND && rc != MDB_SUCCESS)
            check(rc, "cannot walk the postings");
    }
    writeCounter(w.txn, meta_, HASH_COUNT_KEY, hashCount);
    w.commit();
}

StoreCounts LmdbStore::counts() const
{
    ReadTxn r(*this);
    MDB_stat stat;
    check(mdb_stat(r.txn, postings_, &stat), "cannot read the index's size");
    MDB_envinfo info;
    check(mdb_env_info(env_, &info), "cannot read the index's size");
    MDB_stat envStat;
    check(mdb_env_stat(env_, &envStat), "cannot read the index's size");
    // Copy-on-write leaves pages of earlier batches free for later ones; the
    // file holds them, the index does not. LMDB's free list is database 0,
    // each record a count followed by that many page numbers.
    uint64_t freePages = 0;
    {
        CursorHandle c(r.txn, 0);
        MDB_val key, data;
        int rc = mdb_cursor_get(c.cursor, &key, &data, MDB_FIRST);
        while (rc == MDB_SUCCESS) {
            if (data.mv_size >= sizeof(std::size_t)) {
                std::size_t n;
                std::memcpy(&n, data.mv_data, sizeof n);
                freePages += n;
            }
            rc = mdb_cursor_get(c.cursor, &key, &data, MDB_NEXT);
        }
    }
    StoreCounts c;
    c.postings = stat.ms_entries;
    c.hashes = readCounter(r.txn, meta_, HASH_COUNT_KEY);
    const uint64_t pages = static_cast<uint64_t>(info.me_last_pgno) + 1;
    c.fileBytes = pages * envStat.ms_psize;
    c.bytes = (pages - std::min(pages, freePages)) * envStat.ms_psize;
    return c;
}

void LmdbStore::forEach(const PostingsCallback& callback) const
{
    ReadTxn r(*this);
    CursorHandle c(r.txn, postings_);
    std::vector<uint64_t> values;
    std::vector<Posting> postings;
    MDB_val key, data;
    int rc = mdb_cursor_get(c.cursor, &key, &data, MDB_FIRST);
    while (rc == MDB_SUCCESS) {
        const uint32_t bucket = bucketKey(key);
        readBucket(c.cursor, data, values);
        splitBucket(bucket, values, postings, callback);
        rc = mdb_cursor_get(c.cursor, &key, &data, MDB_NEXT_NODUP);
    }
    if (rc != MDB_NOTFOUND)
        check(rc, "cannot walk the postings");
}

std::optional<std::string> LmdbStore::getMeta(const std::string& key) const
{
    ReadTxn r(*this);
    MDB_val kv = valOf(key), v;
    const int rc = mdb_get(r.txn, meta_, &kv, &v);
    if (rc == MDB_NOTFOUND)
        return std::nullopt;
    check(rc, "cannot read the index's metadata");
    return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
}

void LmdbStore::putMeta(const std::string& key, const std::string& value)
{
    requireWriter();
    if (key == PARAMS_META_KEY || key == HASH_COUNT_KEY || key == LAYOUT_KEY)
        throw StoreError(StoreErrorKind::IO, "the metadata key " + key + " belongs to the store");
    WriteTxn w(*this);
    MDB_val kv = valOf(key), v = valOf(value);
    check(mdb_put(w.txn, meta_, &kv, &v, 0), "cannot write the index's metadata");
    w.commit();
}

CompactionResult LmdbStore::compact(double minFreeShare)
{
    requireWriter();
    const fs::path data = fs::path(folder_) / "data.mdb";
    CompactionResult result;
    result.bytesBefore = result.bytesAfter = sizeOf(data);
    const StoreCounts before = counts();
    const double freeBytes = static_cast<double>(before.fileBytes - std::min(before.fileBytes, before.bytes));
    if (before.fileBytes == 0 || freeBytes < minFreeShare * static_cast<double>(before.fileBytes))
        return result;

    // Other harklet processes hold users.lock shared while they have the
    // index open. Taking it exclusive also holds off any that start now:
    // they must not join LMDB's lock table of the file being replaced.
    // (A failed conversion drops the shared lock: take it again.)
    struct Share {
        int fd;
        ~Share() { lockFile(fd, LOCK_SH); }
    } share{usersFd_};
    if (lockFile(usersFd_, LOCK_EX | LOCK_NB) != 0) {
        result.outcome = CompactionOutcome::IN_USE;
        return result;
    }
    // Programs that open the environment directly (LMDB's own tools) hold
    // LMDB's shared lock on the first byte of lock.mdb; this process's own
    // lock does not count against it.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 1;
    if (lmdbLockFd_ < 0 || ::fcntl(lmdbLockFd_, F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK) {
        result.outcome = CompactionOutcome::IN_USE;
        return result;
    }

    // The copy is written whole and flushed before it replaces data.mdb, so
    // an interrupted compaction leaves the old file and a stray copy that
    // the next one overwrites.
    const fs::path copy = fs::path(folder_) / COMPACT_COPY;
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw StoreError(StoreErrorKind::IO, "cannot write " + copy.string() + ": " + std::strerror(errno));
    int rc = mdb_env_copyfd2(env_, fd, MDB_CP_COMPACT);
    if (rc == MDB_SUCCESS && ::fsync(fd) != 0)
        rc = errno;
    ::close(fd);
    std::error_code ec;
    if (rc == MDB_SUCCESS)
        fs::rename(copy, data, ec);
    if (rc != MDB_SUCCESS || ec) {
        fs::remove(copy, ec);
        throw StoreError(StoreErrorKind::IO, "cannot compact the index in " + folder_ + ": " +
                                                 (rc != MDB_SUCCESS ? std::string(mdb_strerror(rc)) : ec.message()));
    }
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    // Opened again while no other process has it: LMDB then starts its lock
    // table afresh from the new file.
    closeEnvironment();
    openEnvironment();
    result.outcome = CompactionOutcome::COMPACTED;
    result.bytesAfter = sizeOf(data);
    return result;
}

std::string LmdbStore::describe() const { return "LMDB index " + folder_; }

} // namespace harklet::server
