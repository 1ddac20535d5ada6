// The track catalogue: one SQLite file beside the posting index, holding what
// the server tells about a track (path, size, mtime, duration, title, artist,
// album, cover JPEG, duplicate group). Track ids are never reused, because the
// posting store refers to tracks by id alone. Safe to use from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace harklet::server {

// A failure of the catalogue file itself (unreadable, full disk, damaged).
class CatalogueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A track being written has its row before its postings; it becomes COMPLETE
// once the postings are in the store, so a killed run leaves PENDING rows that
// the next run cleans up.
enum class TrackState { PENDING = 0, COMPLETE = 1 };

struct TrackInfo {
    std::string path;
    int64_t size = 0;
    int64_t mtime = 0; // seconds since the epoch
    double durationSeconds = 0;
    std::string title;
    std::string artist;
    std::string album;
    std::string coverJpeg; // small baseline JPEG; empty without a cover
};

struct Track {
    uint32_t id = 0;
    uint32_t group = 0; // id of the group's first track; the track's own id when alone
    TrackState state = TrackState::PENDING;
    TrackInfo info;
};

// What a folder scan compares against: enough to tell an unchanged file.
struct FileStamp {
    uint32_t id = 0;
    std::string path;
    int64_t size = 0;
    int64_t mtime = 0;
    TrackState state = TrackState::PENDING;
};

struct CatalogueTotals {
    uint64_t tracks = 0;
    double seconds = 0;
    uint64_t covers = 0;
};

class Catalogue {
public:
    // Opens or creates the catalogue file; throws CatalogueError with a clear text.
    // `readOnly` opens an existing one for reading only, also where neither
    // it nor its folder may be written.
    explicit Catalogue(const std::string& file, bool readOnly = false);
    ~Catalogue();
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    // Adds a PENDING track (its own group) and returns its new id. A row for the
    // same path is replaced (the caller has dropped its postings).
    uint32_t addPending(const TrackInfo& info);
    void markComplete(const std::vector<uint32_t>& ids);
    void setGroup(uint32_t id, uint32_t group);
    void remove(uint32_t id);
    // Drops covers that no track refers to any more.
    void pruneCovers();

    std::optional<Track> track(uint32_t id) const;
    std::vector<FileStamp> stamps() const;
    // COMPLETE tracks by the same artist or on the same album, not the track itself
    // nor its duplicates, at most `limit`, ordered by artist, album and title.
    std::vector<Track> related(uint32_t id, size_t limit) const;
    std::string cover(uint32_t id) const;
    CatalogueTotals totals() const;

    // The duplicate group of a COMPLETE track, or none for an unknown or PENDING
    // id (whose postings the matcher must not count). Cached; a miss asks the
    // file, so tracks that another process has completed since are found, and
    // the cache is dropped when another process has changed the file.
    std::optional<uint32_t> groupOf(uint32_t id) const;

    // Runs `work` inside one transaction (all its changes land, or none).
    template <typename Work> void transaction(Work&& work)
    {
        std::lock_guard lock(mutex_);
        execLocked("BEGIN IMMEDIATE");
        try {
            work();
            execLocked("COMMIT");
        } catch (...) {
            execLocked("ROLLBACK");
            throw;
        }
    }

private:
    class Statement;
    void execLocked(const char* sql) const;
    [[noreturn]] void fail(const std::string& what) const;

    sqlite3* db_ = nullptr;
    std::string file_;
    mutable std::recursive_mutex mutex_;
    mutable std::unordered_map<uint32_t, uint32_t> groups_;
    mutable int64_t dataVersion_ = -1;
    mutable std::chrono::steady_clock::time_point versionChecked_{};
};

} // namespace harklet::server
