// Where an index lives and the parts that make it: the posting store and its
// catalogue (an LMDB folder with catalogue.sqlite in it, or a Redis Cluster
// that holds both) and the matcher over them. Every subcommand opens its
// index through here.
#pragma once

#include "server/catalogue/Catalogue.h"
#include "server/fingerprint/FingerprintParams.h"
#include "server/index/IndexLock.h"
#include "server/match/Matcher.h"
#include "server/store/PostingStore.h"

#include <memory>
#include <string>

namespace harklet::server {

inline constexpr const char* CATALOGUE_FILE_NAME = "catalogue.sqlite";

class RedisCluster;

struct IndexLocation {
    std::string store;     // a folder or "redis://HOST:PORT[,...]"
    std::string catalogue; // the catalogue file of a folder; empty for a cluster

    // `store` empty: $XDG_DATA_HOME/harklet-server (~/.local/share/...).
    // `catalogue` empty: catalogue.sqlite in the store folder. A cluster keeps
    // its own catalogue: naming a file for one is refused on opening.
    static IndexLocation resolve(const std::string& store, const std::string& catalogue = "");
    static std::string defaultFolder();
    bool storeIsFolder() const;
};

class IndexFolder {
public:
    // ReadOnly needs an existing index (StoreError Missing otherwise);
    // ReadWrite creates what is missing. A store and catalogue that are not
    // one index are refused (reconcileIdentity). Throws StoreError or
    // CatalogueError.
    IndexFolder(const IndexLocation& location, const FingerprintParams& params, StoreAccess access);

    Catalogue& catalogue() { return *catalogue_; }
    PostingStore& store() { return *store_; }
    const Matcher& matcher() const { return *matcher_; }
    const IndexLocation& location() const { return location_; }
    // Tracks found without their postings on opening for writing, now set to
    // be indexed again.
    uint64_t lostTracks() const { return lostTracks_; }

    // Held by an index run for as long as it writes; see IndexLock.
    std::unique_ptr<IndexLock> lockForIndexing();

private:
    IndexLocation location_;
    std::unique_ptr<PostingStore> store_;
    RedisCluster* cluster_ = nullptr; // the store's, when it is one
    std::unique_ptr<Catalogue> catalogue_;
    std::unique_ptr<Matcher> matcher_;
    uint64_t lostTracks_ = 0;
};

} // namespace harklet::server
