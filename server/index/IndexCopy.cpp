// The postings go first, then every track with its id, group and cover; the
// check compares the postings (StoreCopy), every track's stamp and the totals,
// and the whole record of a sample of tracks spread over the ids.
#include "server/index/IndexCopy.h"

#include "server/catalogue/RedisCatalogue.h"
#include "server/catalogue/SqliteCatalogue.h"
#include "server/index/IndexIdentity.h"
#include "server/store/redis/RedisPostingStore.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace harklet::server {

namespace {

bool sameStamp(const FileStamp& a, const FileStamp& b)
{
    return a.id == b.id && a.path == b.path && a.size == b.size && a.mtime == b.mtime && a.state == b.state;
}

// Leaves out the file's size and modification time, which sameStamp has already compared for every
// track.
bool sameTrack(const Track& a, const Track& b)
{
    return a.id == b.id && a.group == b.group && a.state == b.state && a.info.path == b.info.path &&
           a.info.title == b.info.title && a.info.artist == b.info.artist && a.info.album == b.info.album &&
           a.info.coverJpeg == b.info.coverJpeg && a.info.durationSeconds == b.info.durationSeconds;
}

// Returns an empty string when the catalogues agree, otherwise a message on the first difference
// found. The cheap comparisons of all tracks run before whole records, covers included, are loaded
// for the sample.
std::string compareCatalogues(const Catalogue& from, const Catalogue& to, uint64_t sampleTracks, uint64_t& sampled)
{
    const std::vector<FileStamp> expected = from.stamps();
    const std::vector<FileStamp> found = to.stamps();
    if (expected.size() != found.size())
        return from.describe() + " holds " + std::to_string(expected.size()) + " tracks, " + to.describe() + " " +
               std::to_string(found.size());
    // Compares by position, so both catalogues must list their stamps in the same order.
    for (size_t i = 0; i < expected.size(); ++i)
        if (!sameStamp(expected[i], found[i]))
            return "track " + std::to_string(expected[i].id) + " differs in " + to.describe();
    if (from.totals().tracks != to.totals().tracks)
        return "the complete tracks' count differs in " + to.describe();
    // Rounding down can check somewhat more tracks than asked: 1000 tracks with a sample of 300
    // give a step of 3 and 334 records. A sample of 0 counts as 1, and the step is at least 1, so
    // the loop always advances.
    const size_t step = std::max<size_t>(1, expected.size() / std::max<uint64_t>(1, sampleTracks));
    // The count goes up only after a record has matched, so a differing one is not included.
    for (size_t i = 0; i < expected.size(); i += step, ++sampled) {
        const auto a = from.track(expected[i].id);
        const auto b = to.track(expected[i].id);
        if (!a || !b || !sameTrack(*a, *b))
            return "the record of track " + std::to_string(expected[i].id) + " differs in " + to.describe();
    }
    return {};
}

} // namespace

// Refuses a target that already holds tracks or postings, marks it, copies, and compares both
// sides. Failures to set up the target are thrown as StoreError, while a difference found by the
// comparison comes back in the report's mismatch.
IndexCopyReport copyIndex(IndexFolder& from, const std::string& to, const CopyOptions& options)
{
    const FingerprintParams params;
    std::unique_ptr<PostingStore> store;
    std::unique_ptr<Catalogue> catalogue;
    if (isRedisStoreAddress(to)) {
        auto redis = std::make_unique<RedisPostingStore>(to, params, StoreAccess::READ_WRITE);
        // The catalogue shares the store's cluster connection, so it is built while redis still
        // owns the store; after the move below, that pointer is null.
        catalogue = std::make_unique<RedisCatalogue>(redis->cluster(), redis->describe());
        store = std::move(redis);
    } else {
        std::error_code ec;
        fs::create_directories(to, ec);
        // A folder that already exists is no error here; the checks below decide whether it is
        // empty enough.
        if (ec)
            throw StoreError(StoreErrorKind::IO, "cannot make the folder " + to + ": " + ec.message());
        catalogue = std::make_unique<SqliteCatalogue>((fs::path(to) / CATALOGUE_FILE_NAME).string());
        store = openStore(to, params, StoreAccess::READ_WRITE);
    }
    if (catalogue->hasTracks())
        throw StoreError(StoreErrorKind::IO, catalogue->describe() + " already holds tracks: copy into an empty store");
    if (const StoreCounts existing = store->counts(); existing.postings > 0)
        throw StoreError(StoreErrorKind::IO, store->describe() + " already holds " + std::to_string(existing.postings) +
                                                 " postings: copy into an empty store");

    // Written before the first posting, so that a copy broken off at any later point leaves the
    // target marked.
    store->putMeta(COPY_MARK_META_KEY, from.store().describe());
    IndexCopyReport report;
    report.postings = copyStore(from.store(), *store, options);
    // A stamp whose record can't be loaded is passed over and not counted in report.tracks.
    for (const FileStamp& stamp : from.catalogue().stamps())
        if (const auto track = from.catalogue().track(stamp.id)) {
            catalogue->restore(*track);
            ++report.tracks;
        }
    report.mismatch = report.postings.mismatch;
    // Runs only if the postings agree, so the first mismatch is the one reported. The sample size
    // for posting lists serves for tracks too.
    if (report.mismatch.empty())
        report.mismatch = compareCatalogues(from.catalogue(), *catalogue, options.sampleLists, report.sampledTracks);
    if (!report.mismatch.empty())
        return report; // still marked unfinished

    // The copy keeps the source's identity; a source without one leads to a new identity for the
    // copy alone. Catalogue and store must get the same value, so it is fetched once and written
    // to both.
    const std::string identity = from.store().getMeta(IDENTITY_META_KEY).value_or(newIndexIdentity());
    catalogue->putMeta(IDENTITY_META_KEY, identity);
    store->putMeta(IDENTITY_META_KEY, identity);
    // The last write of all: stopping before it leaves the mark in place, even if the identities
    // are already written.
    store->putMeta(COPY_MARK_META_KEY, "");
    return report;
}

} // namespace harklet::server
