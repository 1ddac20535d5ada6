// Which half lacks the identity tells what happened: a store without one whose
// catalogue has it lost its postings (emptied, deleted, a fresh cluster); a
// catalogue without one beside a store that has it and holds postings was
// replaced. A side that holds nothing yet simply takes the other's identity.
// An index made before identities existed gets one on its next write.
#include "server/index/IndexIdentity.h"

#include <random>

namespace harklet::server {

// Ties a posting store to its catalogue by a random identity kept in the metadata of both, and
// decides on opening whether the two belong together. The check reads both identities and, unless
// both are there, also asks whether each side holds data; the answers pick the branch. A reader
// changes nothing, while a writer fills in a missing identity and sets tracks without postings
// back to pending. The number of those tracks is what the check returns.
std::string newIndexIdentity()
{
    std::random_device random;
    static const char* const DIGITS = "0123456789abcdef";
    std::string id;
    // Each draw gives its low four bits, one digit: 0x2b & 15 is 11, which is 'b'.
    for (int i = 0; i < 32; ++i)
        id += DIGITS[random() & 15];
    return id;
}

StoreError lostPostings(const std::string& storeName, const std::string& catalogueName)
{
    // Made here for two callers: the check below, and IndexFolder when the store is missing
    // altogether.
    return StoreError(StoreErrorKind::IDENTITY_MISMATCH,
                      storeName + " has lost the postings of the tracks in " + catalogueName +
                          ": run `harklet-server index` on the music folders to index them again");
}

IdentityCheck reconcileIdentity(PostingStore& store, Catalogue& catalogue, const std::string& catalogueName,
                                StoreAccess access)
{
    // Comes before the identities, since equal ones would otherwise let a half-made copy through.
    // An empty mark counts as no mark.
    if (const auto copying = store.getMeta(COPY_MARK_META_KEY); copying && !copying->empty())
        throw StoreError(StoreErrorKind::IDENTITY_MISMATCH,
                         store.describe() + " holds an unfinished copy of " + *copying +
                             ": its postings and catalogue may disagree; empty it and copy again");
    const std::optional<std::string> inStore = store.getMeta(IDENTITY_META_KEY);
    const std::optional<std::string> inCatalogue = catalogue.getMeta(IDENTITY_META_KEY);
    const bool writer = access == StoreAccess::READ_WRITE;
    IdentityCheck check;

    if (inStore && inCatalogue) {
        if (*inStore != *inCatalogue)
            throw StoreError(StoreErrorKind::IDENTITY_MISMATCH,
                             catalogueName + " belongs to another index than " + store.describe() + " (identity " +
                                 *inCatalogue + ", the store's " + *inStore +
                                 "): give the catalogue made with this store, or index the music into a new store");
        return check;
    }

    const bool hasPostings = store.counts().postings > 0;
    const bool hasTracks = catalogue.hasTracks();
    if (inStore && !inCatalogue) {
        if (hasPostings)
            throw StoreError(StoreErrorKind::IDENTITY_MISMATCH,
                             catalogueName + " was not made with " + store.describe() +
                                 ", whose postings name tracks it does not have (it is new or was replaced): "
                                 "give the catalogue made with this store, or index the music into a new store");
        // Without postings no track id can be misread, so the catalogue may take the store's
        // identity. A reader passes without writing it.
        if (writer)
            catalogue.putMeta(IDENTITY_META_KEY, *inStore);
        return check;
    }

    if (inCatalogue && !inStore) {
        if (!hasTracks) {
            if (writer)
                store.putMeta(IDENTITY_META_KEY, *inCatalogue);
            return check;
        }
        if (hasPostings)
            throw StoreError(StoreErrorKind::IDENTITY_MISMATCH,
                             store.describe() + " holds postings of another index than " + catalogueName +
                                 ": give the store made with this catalogue, or index the music "
                                 "into a new store");
        if (!writer)
            throw lostPostings(store.describe(), catalogueName);
        // The store gets its identity last: if the run stops between the two calls, the store
        // still lacks one and the next writer marks the tracks again.
        check.lostTracks = catalogue.markAllPending();
        store.putMeta(IDENTITY_META_KEY, *inCatalogue);
        return check;
    }

    // Neither has one: a new index, or one made before identities.
    if (hasTracks && !hasPostings) {
        if (!writer)
            throw lostPostings(store.describe(), catalogueName);
        // Does not return: the writer goes on to give both sides a new identity below. The next
        // test cannot hold here, as there are no postings.
        check.lostTracks = catalogue.markAllPending();
    }
    if (hasPostings && !hasTracks)
        throw StoreError(StoreErrorKind::IDENTITY_MISMATCH,
                         catalogueName + " is empty, but " + store.describe() +
                             " holds postings of tracks it does not have: give the catalogue made with this store, "
                             "or index the music into a new store");
    // A reader leaves both sides without an identity, and opening still succeeds.
    if (writer) {
        const std::string id = newIndexIdentity();
        catalogue.putMeta(IDENTITY_META_KEY, id);
        store.putMeta(IDENTITY_META_KEY, id);
    }
    return check;
}

} // namespace harklet::server
