// Every statement runs under the one connection's lock.
#include "server/catalogue/SqliteCatalogue.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace harklet::server {

namespace {

// Keeps tracks, deduplicated cover images and key/value settings in one SQLite file that several
// processes may open. A call takes the connection's mutex, runs short-lived Statement objects on
// it, and turns an SQLite error into a CatalogueError; the private helpers that write rows or run
// raw SQL expect the lock to be held already. Tracks go in as PENDING and count in totals,
// relations and group lookups once they are COMPLETE. Group lookups are answered from the
// in-memory groups_ map, so code that changes groups or states here must drop the entries it makes
// stale.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS covers(
  id INTEGER PRIMARY KEY,
  jpeg BLOB NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS tracks(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  duration REAL NOT NULL,
  title TEXT NOT NULL,
  artist TEXT NOT NULL,
  album TEXT NOT NULL,
  cover INTEGER REFERENCES covers(id),
  dup_group INTEGER NOT NULL DEFAULT 0,
  state INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS meta(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS tracks_artist ON tracks(artist);
CREATE INDEX IF NOT EXISTS tracks_album ON tracks(album);
)sql";

// Ids go into the upper half of a 64-bit posting.
constexpr int64_t MAX_TRACK_ID = 0xFFFFFFFF;

} // namespace

// One prepared statement, finalised on every path out.
class SqliteCatalogue::Statement {
public:
    Statement(const SqliteCatalogue& owner, const char* sql) : owner_(owner)
    {
        // On failure SQLite leaves stmt_ null, so nothing leaks although the destructor does not
        // run for a constructor that throws.
        if (sqlite3_prepare_v2(owner.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            owner.fail("cannot prepare a query");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameter indexes count from 1, while the column readers below count from 0. Returning *this
    // lets a temporary be bound and stepped in one expression, and finalised at its end. Callers
    // write int64_t{...} because a plain int would be ambiguous between this overload and the
    // double one.
    Statement& bind(int index, int64_t value)
    {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& bind(int index, double value)
    {
        check(sqlite3_bind_double(stmt_, index, value));
        return *this;
    }
    Statement& bind(int index, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the string may be gone before
        // step() runs.
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bindBlob(int index, const std::string& bytes)
    {
        check(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bindNull(int index)
    {
        check(sqlite3_bind_null(stmt_, index));
        return *this;
    }

    // True while there is a row to read.
    bool step()
    {
        // A statement that writes does its work in this one call and returns SQLITE_DONE, hence
        // false; callers of writes ignore the result and rely on the exception.
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            owner_.fail("cannot read or write the catalogue");
        return false;
    }

    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }
    std::string text(int column) const
    {
        // The pointer is fetched before the length, since sqlite3_column_text may convert the
        // value and so change its byte count. SQL NULL gives a null pointer and reads as an empty
        // string.
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
    }
    std::string blob(int column) const
    {
        // SQLite returns null for a zero-length blob as well as for NULL, so both come back empty;
        // track() relies on this for tracks without a cover.
        auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
    }

private:
    void check(int rc) const
    {
        if (rc != SQLITE_OK)
            owner_.fail("cannot bind a value");
    }

    // Used for its connection and for error messages, so a Statement must not outlive its
    // catalogue.
    const SqliteCatalogue& owner_;
    sqlite3_stmt* stmt_ = nullptr;
};

namespace {

// A file name as the path of a file: URI, with the characters that URIs
// give a meaning escaped.
std::string uriPath(const std::string& file)
{
    std::string out;
    // The unsigned type matters: byte 0xC3 must print as "%C3", where a negative char would widen
    // to FFFFFFC3 and be cut off by the buffer. A space becomes "%20", and '%' itself is escaped
    // so that SQLite does not decode it as the start of an escape.
    for (unsigned char c : std::filesystem::absolute(file).string()) {
        if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7f) {
            // Room for '%', two hex digits and the terminating zero.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

SqliteCatalogue::SqliteCatalogue(const std::string& file, bool readOnly) : file_(file)
{
    // SQLite reads a WAL-mode file through its -shm beside it, which it must
    // be able to make; where the folder may not be written and no writer has
    // the file open (no -wal beside it), the file cannot change under the
    // reader, and is read as immutable.
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    std::error_code ec;
    // A bare file name has an empty parent path, which access() would reject even in a writable
    // folder, so "." stands in for it.
    const bool immutable = readOnly && ::access(folder.empty() ? "." : folder.c_str(), W_OK) != 0 &&
                           !std::filesystem::exists(file + "-wal", ec);
    const std::string name = immutable ? "file:" + uriPath(file) + "?immutable=1" : file;
    const int flags = readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, which leaves mutex_ as
    // the only thing that keeps threads apart.
    if (sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // the text is copied first because closing frees it.
        std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw CatalogueError("cannot open the catalogue " + file + ": " + why);
    }
    try {
        // An indexing process and a serving one may hold the file at once.
        sqlite3_busy_timeout(db_, 10000);
        if (!readOnly) {
            // Switching to WAL and creating tables write to the file, so a read-only connection
            // does neither and checks for the tables instead.
            execLocked("PRAGMA journal_mode=WAL");
            execLocked("PRAGMA synchronous=NORMAL");
        }
        // SQLite keeps this setting per connection, so it is made on each open. With it on, a
        // cover that a track still refers to cannot be deleted.
        execLocked("PRAGMA foreign_keys=ON");
        if (!readOnly)
            execLocked(SCHEMA);
        else
            requireTables();
    } catch (...) {
        // The destructor does not run when the constructor throws, so the handle is closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

SqliteCatalogue::~SqliteCatalogue() { sqlite3_close(db_); }

void SqliteCatalogue::requireTables() const
{
    // A reader may not add what is missing; a catalogue from before the meta
    // table (an earlier harklet-server) is made whole by the next index run.
    Statement q(*this,
                "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('covers', 'tracks', 'meta')");
    q.step();
    if (q.integer(0) != 3)
        throw CatalogueError("catalogue " + file_ +
                             " lacks tables this harklet-server needs (made by an earlier version?): run "
                             "harklet-server index on its folder again");
}

// sqlite3_errmsg describes the connection's latest call, so this must be called straight after the
// one that failed.
void SqliteCatalogue::fail(const std::string& what) const
{
    throw CatalogueError("catalogue " + file_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

// Holds the lock for the whole of `work`. Catalogue methods called from `work` lock mutex_ again
// on the same thread, so this depends on a mutex its owner may re-enter.
void SqliteCatalogue::transaction(const std::function<void()>& work)
{
    std::lock_guard lock(mutex_);
    // IMMEDIATE takes the write lock up front, so waiting for another process happens here, under
    // the busy timeout, and not halfway through the work. It stands outside the try because a
    // BEGIN that fails has nothing to roll back.
    execLocked("BEGIN IMMEDIATE");
    try {
        work();
        execLocked("COMMIT");
    } catch (...) {
        execLocked("ROLLBACK");
        throw;
    }
}

std::string SqliteCatalogue::describe() const { return "catalogue " + file_; }

// Counts the main file alone, without the -wal beside it, and gives 0 if the size cannot be read.
// It needs no lock, as it does not touch the connection.
uint64_t SqliteCatalogue::fileBytes() const
{
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file_, ec);
    return ec ? 0 : static_cast<uint64_t>(bytes);
}

void SqliteCatalogue::execLocked(const char* sql) const
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is SQLite's allocation: it is copied before being freed.
        std::string why = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw CatalogueError("catalogue " + file_ + ": " + why);
    }
}

std::optional<int64_t> SqliteCatalogue::storeCover(const std::string& jpeg)
{
    if (jpeg.empty())
        return std::nullopt;
    // The UNIQUE constraint on jpeg makes this a no-op for bytes already stored. The id is then
    // looked up, not taken from sqlite3_last_insert_rowid, which an ignored insert leaves at an
    // older value.
    Statement(*this, "INSERT OR IGNORE INTO covers(jpeg) VALUES(?)").bindBlob(1, jpeg).step();
    Statement find(*this, "SELECT id FROM covers WHERE jpeg = ?");
    find.bindBlob(1, jpeg);
    if (!find.step())
        return std::nullopt;
    return find.integer(0);
}

void SqliteCatalogue::insertTrack(std::optional<int64_t> id, const TrackInfo& info, int64_t group, TrackState state)
{
    const std::optional<int64_t> coverId = storeCover(info.coverJpeg);
    // Path is UNIQUE, so a file indexed before loses its old row first; its old cover stays until
    // pruneCovers(). The caller must hold the lock.
    Statement(*this, "DELETE FROM tracks WHERE path = ?").bind(1, info.path).step();
    Statement insert(*this, "INSERT INTO tracks(id, path, size, mtime, duration, title, artist, album,"
                            " cover, dup_group, state) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // A null id lets AUTOINCREMENT pick one above all ids used before, so a removed track's id is
    // not handed out again.
    if (id)
        insert.bind(1, *id);
    else
        insert.bindNull(1);
    insert.bind(2, info.path).bind(3, info.size).bind(4, info.mtime).bind(5, info.durationSeconds);
    insert.bind(6, info.title).bind(7, info.artist).bind(8, info.album);
    if (coverId)
        insert.bind(9, *coverId);
    else
        insert.bindNull(9);
    insert.bind(10, group).bind(11, int64_t{state == TrackState::COMPLETE ? 1 : 0});
    insert.step();
}

uint32_t SqliteCatalogue::addPending(const TrackInfo& info)
{
    std::lock_guard lock(mutex_);
    insertTrack(std::nullopt, info, 0, TrackState::PENDING);
    // insertTrack() ends with the insert into tracks, so this is the track's id and not that of a
    // cover stored just before.
    int64_t id = sqlite3_last_insert_rowid(db_);
    if (id > MAX_TRACK_ID)
        throw CatalogueError("catalogue " + file_ + ": no track ids left");
    // A new track starts as a group of its own, named by its id, which is known only after the
    // insert.
    Statement(*this, "UPDATE tracks SET dup_group = id WHERE id = ?").bind(1, id).step();
    return static_cast<uint32_t>(id);
}

void SqliteCatalogue::restore(const Track& track)
{
    std::lock_guard lock(mutex_);
    insertTrack(int64_t{track.id}, track.info, int64_t{track.group}, track.state);
    groups_.erase(track.id);
}

// groups_ needs no change here, because groupOf() does not cache the absence of a track that is
// still PENDING.
void SqliteCatalogue::markComplete(const std::vector<uint32_t>& ids)
{
    std::lock_guard lock(mutex_);
    for (uint32_t id : ids)
        Statement(*this, "UPDATE tracks SET state = 1 WHERE id = ?").bind(1, int64_t{id}).step();
}

void SqliteCatalogue::setGroup(uint32_t id, uint32_t group)
{
    std::lock_guard lock(mutex_);
    Statement(*this, "UPDATE tracks SET dup_group = ? WHERE id = ?")
        .bind(1, int64_t{group})
        .bind(2, int64_t{id})
        .step();
    groups_.erase(id);
}

void SqliteCatalogue::remove(uint32_t id)
{
    std::lock_guard lock(mutex_);
    // The row must go before the regrouping, or MIN(id) would find the removed track again. With
    // group 5 holding 5, 8 and 12, removing 5 moves 8 and 12 to group 8; removing 12 instead
    // matches no group and changes nothing more.
    Statement(*this, "DELETE FROM tracks WHERE id = ?").bind(1, int64_t{id}).step();
    // A group keeps going under its next member when its first one leaves.
    Statement(*this, "UPDATE tracks SET dup_group = (SELECT MIN(id) FROM tracks t WHERE"
                     " t.dup_group = ?1) WHERE dup_group = ?1")
        .bind(1, int64_t{id})
        .step();
    // Several tracks may have changed group, so the whole cache goes, not just one entry.
    groups_.clear();
}

void SqliteCatalogue::pruneCovers()
{
    std::lock_guard lock(mutex_);
    // The NOT NULL filter is essential: NOT IN over a list containing NULL is never true, so a
    // single track without a cover would stop every deletion.
    Statement(*this, "DELETE FROM covers WHERE id NOT IN"
                     " (SELECT cover FROM tracks WHERE cover IS NOT NULL)")
        .step();
}

bool SqliteCatalogue::hasTracks() const
{
    std::lock_guard lock(mutex_);
    return Statement(*this, "SELECT 1 FROM tracks LIMIT 1").step();
}

uint64_t SqliteCatalogue::markAllPending()
{
    std::lock_guard lock(mutex_);
    Statement(*this, "UPDATE tracks SET state = 0").step();
    // groupOf() answers for COMPLETE tracks only, and after this there are none.
    groups_.clear();
    // Counts every row the UPDATE matched, including tracks that were PENDING already.
    return static_cast<uint64_t>(sqlite3_changes(db_));
}

std::optional<std::string> SqliteCatalogue::getMeta(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    Statement q(*this, "SELECT value FROM meta WHERE key = ?");
    q.bind(1, key);
    if (!q.step())
        return std::nullopt;
    return q.text(0);
}

void SqliteCatalogue::putMeta(const std::string& key, const std::string& value)
{
    std::lock_guard lock(mutex_);
    Statement(*this, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)").bind(1, key).bind(2, value).step();
}

namespace {
// The order is fixed by the column numbers in readTrack(), and a query using it must alias tracks
// as t. Extra columns start at 10, as the cover does in track().
const char* const TRACK_COLUMNS =
    "t.id, t.dup_group, t.state, t.path, t.size, t.mtime, t.duration, t.title, t.artist, t.album";
}

// Leaves coverJpeg empty; track() fills it in, while related() returns its tracks without covers.
static Track readTrack(const auto& row)
{
    Track t;
    t.id = static_cast<uint32_t>(row.integer(0));
    t.group = static_cast<uint32_t>(row.integer(1));
    t.state = row.integer(2) == 1 ? TrackState::COMPLETE : TrackState::PENDING;
    t.info.path = row.text(3);
    t.info.size = row.integer(4);
    t.info.mtime = row.integer(5);
    t.info.durationSeconds = row.real(6);
    t.info.title = row.text(7);
    t.info.artist = row.text(8);
    t.info.album = row.text(9);
    return t;
}

std::optional<Track> SqliteCatalogue::track(uint32_t id) const
{
    std::lock_guard lock(mutex_);
    // The LEFT JOIN keeps tracks that have no cover; an inner join would report them as missing.
    std::string sql = std::string("SELECT ") + TRACK_COLUMNS +
                      ", c.jpeg FROM tracks t LEFT JOIN covers c ON c.id = t.cover WHERE t.id = ?";
    Statement q(*this, sql.c_str());
    q.bind(1, int64_t{id});
    if (!q.step())
        return std::nullopt;
    Track t = readTrack(q);
    t.info.coverJpeg = q.blob(10);
    return t;
}

std::vector<FileStamp> SqliteCatalogue::stamps() const
{
    std::lock_guard lock(mutex_);
    Statement q(*this, "SELECT id, path, size, mtime, state FROM tracks ORDER BY id");
    std::vector<FileStamp> out;
    while (q.step())
        out.push_back({static_cast<uint32_t>(q.integer(0)), q.text(1), q.integer(2), q.integer(3),
                       q.integer(4) == 1 ? TrackState::COMPLETE : TrackState::PENDING});
    return out;
}

namespace {
// The tracks t related to track ?1 (me): COMPLETE, of another group, by the same
// artist or on the same album.
const char* const RELATED_TRACKS = " FROM tracks t, tracks me WHERE me.id = ?1 AND t.state = 1"
                                   " AND t.dup_group <> me.dup_group"
                                   " AND ((me.artist <> '' AND t.artist = me.artist)"
                                   "   OR (me.album <> '' AND t.album = me.album))";
} // namespace

// The shared group condition also keeps the track itself out of its own results. Empty artist and
// album names match nothing, so untagged tracks are not all related to each other. An unknown id
// gives an empty list.
std::vector<Track> SqliteCatalogue::related(uint32_t id, size_t limit) const
{
    std::lock_guard lock(mutex_);
    std::string sql =
        std::string("SELECT ") + TRACK_COLUMNS + RELATED_TRACKS + " ORDER BY t.artist, t.album, t.title, t.id LIMIT ?2";
    Statement q(*this, sql.c_str());
    q.bind(1, int64_t{id}).bind(2, static_cast<int64_t>(limit));
    std::vector<Track> out;
    while (q.step())
        out.push_back(readTrack(q));
    return out;
}

bool SqliteCatalogue::hasRelated(uint32_t id) const
{
    std::lock_guard lock(mutex_);
    // EXISTS stops at the first match and yields one row holding 0 or 1, which is cheaper than
    // fetching and sorting through related().
    const std::string sql = std::string("SELECT EXISTS(SELECT 1") + RELATED_TRACKS + ")";
    Statement q(*this, sql.c_str());
    q.bind(1, int64_t{id});
    return q.step() && q.integer(0) == 1;
}

// Empty both for an unknown id and for a track without a cover, as the inner join gives no row in
// either case.
std::string SqliteCatalogue::cover(uint32_t id) const
{
    std::lock_guard lock(mutex_);
    Statement q(*this, "SELECT c.jpeg FROM tracks t JOIN covers c ON c.id = t.cover WHERE t.id = ?");
    q.bind(1, int64_t{id});
    return q.step() ? q.blob(0) : std::string();
}

CatalogueTotals SqliteCatalogue::totals() const
{
    std::lock_guard lock(mutex_);
    // TOTAL gives 0.0 over no rows, where SUM would give NULL. The cover count takes in every
    // stored cover, including those of PENDING tracks and those not yet pruned.
    Statement q(*this, "SELECT COUNT(*), TOTAL(duration), (SELECT COUNT(*) FROM covers)"
                       " FROM tracks WHERE state = 1");
    CatalogueTotals totals;
    if (q.step()) {
        totals.tracks = static_cast<uint64_t>(q.integer(0));
        totals.seconds = q.real(1);
        totals.covers = static_cast<uint64_t>(q.integer(2));
    }
    return totals;
}

std::optional<uint32_t> SqliteCatalogue::groupOf(uint32_t id) const
{
    std::lock_guard lock(mutex_);
    // Another process (an index run beside a server) may have regrouped
    // tracks: its commits change the file's data version.
    auto now = std::chrono::steady_clock::now();
    // Limits the check to twice a second, so a regrouping by another process may go unseen for up
    // to about 500 ms.
    if (now - versionChecked_ >= std::chrono::milliseconds(500)) {
        versionChecked_ = now;
        // This value moves only for commits made by other connections, which is why setGroup(),
        // restore(), remove() and markAllPending() drop cache entries themselves.
        Statement v(*this, "PRAGMA data_version");
        int64_t version = v.step() ? v.integer(0) : 0;
        if (version != dataVersion_)
            groups_.clear();
        dataVersion_ = version;
    }
    auto it = groups_.find(id);
    if (it == groups_.end()) {
        Statement q(*this, "SELECT dup_group FROM tracks WHERE id = ? AND state = 1");
        q.bind(1, int64_t{id});
        // The miss is not cached, so a track is found as soon as it becomes COMPLETE.
        if (!q.step())
            return std::nullopt;
        it = groups_.emplace(id, static_cast<uint32_t>(q.integer(0))).first;
    }
    return it->second;
}

} // namespace harklet::server
