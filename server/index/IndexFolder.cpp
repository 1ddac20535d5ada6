// Opening an index: for a folder the catalogue first for writing (so the
// folder exists), the store first for reading (so a missing index is told as
// such); a cluster's catalogue rides on the store's connections.
#include "server/index/IndexFolder.h"

#include "server/catalogue/RedisCatalogue.h"
#include "server/catalogue/SqliteCatalogue.h"
#include "server/index/IndexIdentity.h"
#include "server/store/redis/RedisPostingStore.h"

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace harklet::server {

// Works out where an index lives, then opens its store, its catalogue and the matcher over both. A
// location is resolved first, which fills in default paths; the constructor then takes one of
// three routes: a cluster, a folder for reading or a folder for writing. The routes meet in the
// identity check, which can still refuse the pair, and only after it is the matcher built.
std::string IndexLocation::defaultFolder()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data)
        return (fs::path(data) / "harklet-server").string();
    // With HOME unset or empty the path is ./.local/share/harklet-server, relative to the working
    // directory.
    const char* home = std::getenv("HOME");
    return (fs::path(home && *home ? home : ".") / ".local/share/harklet-server").string();
}

bool IndexLocation::storeIsFolder() const { return !isRedisStoreAddress(store); }

IndexLocation IndexLocation::resolve(const std::string& store, const std::string& catalogue)
{
    IndexLocation l;
    l.store = store.empty() ? defaultFolder() : store;
    l.catalogue = catalogue;
    // A store of /data/idx with no catalogue named gives /data/idx/catalogue.sqlite. For a cluster
    // the field stays as given: empty, or a name that the constructor then refuses.
    if (catalogue.empty() && l.storeIsFolder())
        l.catalogue = (fs::path(l.store) / CATALOGUE_FILE_NAME).string();
    return l;
}

IndexFolder::IndexFolder(const IndexLocation& location, const FingerprintParams& params, StoreAccess access)
    : location_(location)
{
    if (!location.storeIsFolder()) {
        if (!location.catalogue.empty())
            throw StoreError(StoreErrorKind::IO, "--catalogue is for index folders only: a Redis Cluster store keeps "
                                                 "its catalogue in the cluster (leave out --catalogue " +
                                                     location.catalogue + ")");
        auto redis = std::make_unique<RedisPostingStore>(location.store, params, access);
        // Taken before the move into store_, which hands over the pointer and leaves the object
        // where it is. store_ is declared before catalogue_, so it outlives the catalogue that
        // uses its connections.
        cluster_ = &redis->cluster();
        catalogue_ = std::make_unique<RedisCatalogue>(redis->cluster(), redis->describe());
        store_ = std::move(redis);
    } else if (access == StoreAccess::READ_ONLY) {
        std::error_code ec;
        const bool haveCatalogue = fs::exists(location.catalogue, ec);
        try {
            store_ = openStore(location.store, params, access);
        } catch (const StoreError& e) {
            // No postings at all beside a catalogue that lists tracks: they were lost.
            if (e.kind() == StoreErrorKind::MISSING && haveCatalogue &&
                SqliteCatalogue(location.catalogue, true).hasTracks())
                throw lostPostings(location.store, "catalogue " + location.catalogue);
            throw;
        }
        if (!haveCatalogue)
            throw StoreError(StoreErrorKind::MISSING, "no catalogue at " + location.catalogue);
        catalogue_ = std::make_unique<SqliteCatalogue>(location.catalogue, true);
    } else {
        fs::path parent = fs::path(location.catalogue).parent_path();
        std::error_code ec;
        if (!parent.empty())
            fs::create_directories(parent, ec);
        // ec is still clear when parent is empty, as for a bare file name, so that case passes.
        if (ec)
            throw StoreError(StoreErrorKind::IO, "cannot make the folder " + parent.string() + ": " + ec.message());
        catalogue_ = std::make_unique<SqliteCatalogue>(location.catalogue);
        store_ = openStore(location.store, params, access);
    }
    lostTracks_ = reconcileIdentity(*store_, *catalogue_, catalogue_->describe(), access).lostTracks;
    // The lambda holds a plain pointer; matcher_ is declared after catalogue_, so it is destroyed
    // first.
    Catalogue* catalogue = catalogue_.get();
    matcher_ =
        std::make_unique<Matcher>(*store_, params, [catalogue](uint32_t track) { return catalogue->groupOf(track); });
}

std::unique_ptr<IndexLock> IndexFolder::lockForIndexing()
{
    if (cluster_)
        return std::make_unique<ClusterIndexLock>(*cluster_, store_->describe());
    // /data/idx/catalogue.sqlite is locked through /data/idx/catalogue.sqlite.lock, not through
    // the database file itself.
    return lockFolderIndex(location_.catalogue + ".lock");
}

} // namespace harklet::server
