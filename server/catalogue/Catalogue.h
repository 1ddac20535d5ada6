// The track catalogue: what the server tells about a track (path, size, mtime,
// duration, title, artist, album, cover JPEG, duplicate group), kept beside
// the postings (SqliteCatalogue for an index folder, RedisCatalogue in a
// cluster). Track ids are never reused, because the posting store refers to
// tracks by id alone. Every implementation is safe to use from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace harklet::server {

// A failure of the catalogue itself (unreadable, full disk, damaged, unreachable).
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
    virtual ~Catalogue() = default;

    // Adds a PENDING track (its own group) and returns its new id. A track of
    // the same path is replaced (the caller has dropped its postings).
    virtual uint32_t addPending(const TrackInfo& info) = 0;
    virtual void markComplete(const std::vector<uint32_t>& ids) = 0;
    virtual void setGroup(uint32_t id, uint32_t group) = 0;
    virtual void remove(uint32_t id) = 0;
    // Drops covers that no track refers to any more.
    virtual void pruneCovers() = 0;
    // Puts a track as another catalogue holds it, its id, group and state kept
    // (copying a whole index; the cover comes with `track.info`).
    virtual void restore(const Track& track) = 0;
    // Every track back to PENDING, so that the next index run does them again
    // (their postings are gone); returns how many there were.
    virtual uint64_t markAllPending() = 0;

    virtual std::optional<Track> track(uint32_t id) const = 0;
    virtual bool hasTracks() const = 0; // PENDING ones too
    virtual std::vector<FileStamp> stamps() const = 0;
    // COMPLETE tracks by the same artist or on the same album, not the track itself
    // nor its duplicates, at most `limit`, ordered by artist, album and title.
    virtual std::vector<Track> related(uint32_t id, size_t limit) const = 0;
    // Whether related() gives any, without ordering them: what a reply needs.
    virtual bool hasRelated(uint32_t id) const = 0;
    virtual std::string cover(uint32_t id) const = 0;
    virtual CatalogueTotals totals() const = 0;

    // The duplicate group of a COMPLETE track, or none for an unknown or PENDING
    // id (whose postings the matcher must not count). Cached; a miss asks the
    // catalogue itself, so tracks that another process has completed since are
    // found, and the cache is dropped soon after another process changed it.
    virtual std::optional<uint32_t> groupOf(uint32_t id) const = 0;

    // Small named values that belong to the index as a whole (its identity).
    virtual std::optional<std::string> getMeta(const std::string& key) const = 0;
    virtual void putMeta(const std::string& key, const std::string& value) = 0;

    // Runs `work` so that all its changes land or none, where the backend can.
    virtual void transaction(const std::function<void()>& work) = 0;

    // A short description for messages (the file, the cluster).
    virtual std::string describe() const = 0;
    // What the catalogue's own file holds (0: not a file).
    virtual uint64_t fileBytes() const = 0;
};

} // namespace harklet::server
