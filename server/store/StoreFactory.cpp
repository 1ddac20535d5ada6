// openStore: the address says which backend.
#include "server/store/PostingStore.h"
#include "server/store/lmdb/LmdbStore.h"

#if __has_include("server/store/redis/RedisPostingStore.h")
#include "server/store/redis/RedisPostingStore.h"
// Defined only when the header is found at compile time, so openStore below builds with or without
// the Redis backend.
#define HARKLET_HAVE_REDIS_STORE 1
#endif

namespace harklet::server {

std::unique_ptr<PostingStore> openStore(const std::string& address, const FingerprintParams& params, StoreAccess access)
{
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (address.rfind("redis://", 0) == 0) {
#ifdef HARKLET_HAVE_REDIS_STORE
        return std::make_unique<RedisPostingStore>(address, params, access);
#else
        // Thrown here so that a Redis address is not opened as a folder name.
        throw StoreError(StoreErrorKind::IO, "this build has no Redis store: " + address);
#endif
    }
    if (address.empty())
        throw StoreError(StoreErrorKind::IO, "no index folder given");
    return std::make_unique<LmdbStore>(address, params, access);
}

} // namespace harklet::server
