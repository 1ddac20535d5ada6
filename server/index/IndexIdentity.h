// One identity shared by a posting store and its catalogue. Postings name
// tracks by id alone, so a catalogue that is not the store's own (lost, made
// anew, another index's) would turn every match into another song; and a
// catalogue whose store has lost its postings lists songs that are never
// found. Opening an index checks the two against each other.
#pragma once

#include "server/catalogue/Catalogue.h"
#include "server/store/PostingStore.h"

#include <cstdint>
#include <string>

namespace harklet::server {

struct IdentityCheck {
    // Tracks whose postings were found gone: set back to PENDING, so that the
    // next index run (this one, when writing) indexes their files again.
    uint64_t lostTracks = 0;
};

// A new random identity (128 bits, hexadecimal).
std::string newIndexIdentity();

// The refusal of a catalogue whose tracks' postings are gone from the store.
StoreError lostPostings(const std::string& storeName, const std::string& catalogueName);

// Compares the two identities; a writer gives a new index its identity and
// marks the tracks of lost postings for indexing again. Refuses (StoreError
// IdentityMismatch, the message saying what to do) a catalogue that is not
// the store's, and, for reading, a store whose postings are lost.
// `catalogueName` is how messages name the catalogue.
IdentityCheck reconcileIdentity(PostingStore& store, Catalogue& catalogue, const std::string& catalogueName,
                                StoreAccess access);

} // namespace harklet::server
