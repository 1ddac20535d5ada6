// The catalogue of an index folder: one SQLite file (catalogue.sqlite) beside
// the LMDB postings. WAL mode lets a serving process read while an indexing
// process writes.
#pragma once

#include "server/catalogue/Catalogue.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace harklet::server {

class SqliteCatalogue final : public Catalogue {
public:
    // Opens or creates the catalogue file; throws CatalogueError with a clear text.
    // `readOnly` opens an existing one for reading only, also where neither
    // it nor its folder may be written.
    explicit SqliteCatalogue(const std::string& file, bool readOnly = false);
    ~SqliteCatalogue() override;
    SqliteCatalogue(const SqliteCatalogue&) = delete;
    SqliteCatalogue& operator=(const SqliteCatalogue&) = delete;

    uint32_t addPending(const TrackInfo& info) override;
    void markComplete(const std::vector<uint32_t>& ids) override;
    void setGroup(uint32_t id, uint32_t group) override;
    void remove(uint32_t id) override;
    void pruneCovers() override;
    void restore(const Track& track) override;
    uint64_t markAllPending() override;

    std::optional<Track> track(uint32_t id) const override;
    bool hasTracks() const override; // PENDING ones too
    std::vector<FileStamp> stamps() const override;
    std::vector<Track> related(uint32_t id, size_t limit) const override;
    bool hasRelated(uint32_t id) const override;
    std::string cover(uint32_t id) const override;
    CatalogueTotals totals() const override;
    std::optional<uint32_t> groupOf(uint32_t id) const override;
    std::optional<std::string> getMeta(const std::string& key) const override;
    void putMeta(const std::string& key, const std::string& value) override;
    void transaction(const std::function<void()>& work) override;
    std::string describe() const override;
    uint64_t fileBytes() const override;

private:
    class Statement;
    void execLocked(const char* sql) const;
    // Throws when a file opened read-only lacks a table of the schema.
    void requireTables() const;
    // The cover's row (made when new); none without a cover.
    std::optional<int64_t> storeCover(const std::string& jpeg);
    // A new row for the path, replacing any; `id` none: the next one.
    void insertTrack(std::optional<int64_t> id, const TrackInfo& info, int64_t group, TrackState state);
    [[noreturn]] void fail(const std::string& what) const;

    sqlite3* db_ = nullptr;
    std::string file_;
    mutable std::recursive_mutex mutex_;
    mutable std::unordered_map<uint32_t, uint32_t> groups_;
    mutable int64_t dataVersion_ = -1;
    mutable std::chrono::steady_clock::time_point versionChecked_{};
};

} // namespace harklet::server
