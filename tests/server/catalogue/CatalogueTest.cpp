// The catalogue as the indexer and the server use it: pending and complete
// tracks, ids that are never reused, duplicate groups, related tracks, covers
// shared between tracks, and a file that survives reopening.
#include "server/catalogue/SqliteCatalogue.h"

#include "tests/server/support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>

namespace harklet::server {
namespace {

// Exercises the SQLite catalogue directly, without the server program. The helper builds a track
// record in which size, time and the 180 s duration are fixed, so tests differ only in path,
// artist, album and cover. A record enters through `addPending`, which returns its id, and counts
// in groups and totals only after `markComplete`. Tests open the fixture's file themselves, some
// of them several times, to see what lasts on disk or what another writer changed.
TrackInfo info(const std::string& path, const std::string& artist = "", const std::string& album = "",
               const std::string& cover = "")
{
    TrackInfo t;
    t.path = path;
    t.size = 1000;
    t.mtime = 1700000000;
    t.durationSeconds = 180;
    t.title = "Title of " + path;
    t.artist = artist;
    t.album = album;
    t.coverJpeg = cover;
    return t;
}

class CatalogueTest : public ::testing::Test {
protected:
    test::ScratchFolder folder;
    // Only a path: the database comes into being when a test opens it. `folder` must stay declared
    // above, since this initialiser uses it.
    std::string file = folder / "catalogue.sqlite";
};

TEST_F(CatalogueTest, PendingTracksAreInvisibleToMatchingUntilComplete)
{
    SqliteCatalogue c(file);
    uint32_t id = c.addPending(info("/music/a.flac"));
    EXPECT_EQ(c.groupOf(id), std::nullopt);
    EXPECT_EQ(c.totals().tracks, 0u);
    c.markComplete({id});
    // A track that was put in no group forms its own, named by its own id.
    EXPECT_EQ(c.groupOf(id), id);
    EXPECT_EQ(c.totals().tracks, 1u);
    EXPECT_DOUBLE_EQ(c.totals().seconds, 180);
    // An id that was never handed out answers the same way as a pending one.
    EXPECT_EQ(c.groupOf(id + 1), std::nullopt);
}

TEST_F(CatalogueTest, IdsAreNeverReusedAfterRemovalOrReplacement)
{
    SqliteCatalogue c(file);
    uint32_t a = c.addPending(info("/music/a.flac"));
    uint32_t b = c.addPending(info("/music/b.flac"));
    // Removes the highest id on purpose. Numbering by largest id plus one would hand it out again:
    // with ids 1 and 2, removing 2 makes the next one 2, and postings still stored under it would
    // point to the wrong track.
    c.remove(b);
    uint32_t again = c.addPending(info("/music/a.flac")); // the same path, changed file
    EXPECT_GT(again, b);
    EXPECT_FALSE(c.track(a).has_value());
    // One stamp remains because adding a known path replaces its old row.
    ASSERT_EQ(c.stamps().size(), 1u);
    EXPECT_EQ(c.stamps()[0].id, again);
}

TEST_F(CatalogueTest, ReopenedFileKeepsTracksStatesAndCovers)
{
    uint32_t id;
    {
        // The inner scope closes this catalogue, so the one opened below has only the file to read
        // from.
        SqliteCatalogue c(file);
        id = c.addPending(info("/music/a.flac", "Artist", "Album", "JPEGBYTES"));
        c.markComplete({id});
        c.addPending(info("/music/b.flac"));
    }
    SqliteCatalogue c(file);
    auto t = c.track(id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->state, TrackState::COMPLETE);
    EXPECT_EQ(t->info.artist, "Artist");
    EXPECT_EQ(t->info.coverJpeg, "JPEGBYTES");
    EXPECT_EQ(c.cover(id), "JPEGBYTES");
    auto stamps = c.stamps();
    ASSERT_EQ(stamps.size(), 2u);
    // Stamps include unfinished tracks, here the second one added, so a later run can tell that
    // its work was not completed.
    EXPECT_EQ(stamps[1].state, TrackState::PENDING);
}

TEST_F(CatalogueTest, CoversAreSharedAndPrunedWhenNoTrackUsesThem)
{
    SqliteCatalogue c(file);
    uint32_t a = c.addPending(info("/m/a.flac", "", "", "COVER"));
    uint32_t b = c.addPending(info("/m/b.flac", "", "", "COVER"));
    c.markComplete({a, b});
    // Two tracks with the same picture bytes count as one stored cover.
    EXPECT_EQ(c.totals().covers, 1u);
    c.remove(a);
    // Pruning may drop only covers that no track refers to; b still needs this one.
    c.pruneCovers();
    EXPECT_EQ(c.cover(b), "COVER");
    c.remove(b);
    c.pruneCovers();
    EXPECT_EQ(c.totals().covers, 0u);
}

TEST_F(CatalogueTest, GroupPassesToTheNextMemberWhenItsFirstTrackLeaves)
{
    SqliteCatalogue c(file);
    uint32_t a = c.addPending(info("/m/a.flac"));
    uint32_t b = c.addPending(info("/m/b.flac"));
    uint32_t d = c.addPending(info("/m/d.flac"));
    c.setGroup(b, a);
    c.setGroup(d, a);
    c.markComplete({a, b, d});
    EXPECT_EQ(c.groupOf(d), a);
    c.remove(a);
    // The group takes the id of its next member, b, and d follows. Otherwise both would name a
    // track that no longer exists.
    EXPECT_EQ(c.groupOf(b), b);
    EXPECT_EQ(c.groupOf(d), b);
}

TEST_F(CatalogueTest, GroupsChangedByAnotherProcessAreSeen)
{
    SqliteCatalogue server(file);
    // Two catalogue objects on one file play the two processes.
    SqliteCatalogue indexer(file);
    uint32_t a = indexer.addPending(info("/m/a.flac"));
    uint32_t b = indexer.addPending(info("/m/b.flac"));
    indexer.markComplete({a, b});
    EXPECT_EQ(server.groupOf(b), b); // now cached
    indexer.setGroup(b, a);
    // The cached group may be answered for a while after the change, so this pause has to outlast
    // the cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(server.groupOf(b), a);
}

TEST_F(CatalogueTest, RelatedTracksShareArtistOrAlbumButNotGroupOrEmptyFields)
{
    SqliteCatalogue c(file);
    uint32_t me = c.addPending(info("/m/me.flac", "Band", "First"));
    uint32_t sameArtist = c.addPending(info("/m/x.flac", "Band", "Second"));
    uint32_t sameAlbum = c.addPending(info("/m/y.flac", "Other", "First"));
    uint32_t duplicate = c.addPending(info("/m/dup.flac", "Band", "First"));
    uint32_t stranger = c.addPending(info("/m/z.flac", "Other", "Elsewhere"));
    uint32_t pending = c.addPending(info("/m/p.flac", "Band", "First"));
    uint32_t blankA = c.addPending(info("/m/blank1.flac"));
    // Gives `blankA` a possible partner: if empty fields counted as equal, the two would be
    // related.
    uint32_t blankB = c.addPending(info("/m/blank2.flac"));
    // The duplicate shares both artist and album with `me`, so only the common group keeps it out
    // of the result.
    c.setGroup(duplicate, me);
    c.markComplete({me, sameArtist, sameAlbum, duplicate, stranger, blankA, blankB});
    (void)pending;

    std::vector<uint32_t> ids;
    for (const Track& t : c.related(me, 10))
        ids.push_back(t.id);
    // The comparison covers order too: the track by the same artist comes before the one from the
    // same album.
    EXPECT_EQ(ids, (std::vector<uint32_t>{sameArtist, sameAlbum}));
    EXPECT_EQ(c.related(me, 1).size(), 1u);
    EXPECT_TRUE(c.related(blankA, 10).empty()); // no artist and no album: nothing in common
    EXPECT_TRUE(c.related(stranger + 100, 10).empty());
    // The reply's question, asked without ordering them: the same answer.
    for (uint32_t id : {me, sameArtist, sameAlbum, duplicate, stranger, pending, blankA, stranger + 100})
        EXPECT_EQ(c.hasRelated(id), !c.related(id, 10).empty()) << "track " << id;
    // Pins down one answer of each kind, since the loop above would also pass if both methods were
    // wrong in the same way.
    EXPECT_TRUE(c.hasRelated(me));
    EXPECT_FALSE(c.hasRelated(blankA));
}

TEST_F(CatalogueTest, TransactionRollsBackEverythingOnFailure)
{
    SqliteCatalogue c(file);
    // The track is already added when the exception is thrown; it must be undone, and the
    // exception must still reach the caller.
    EXPECT_THROW(c.transaction([&] {
        c.addPending(info("/m/a.flac"));
        throw std::runtime_error("writer failed");
    }),
                 std::runtime_error);
    // Stamps list pending tracks as well, so an empty list proves that the row is gone and not
    // merely unfinished.
    EXPECT_TRUE(c.stamps().empty());
    // The same object must accept a new transaction after the rollback.
    c.transaction([&] { c.markComplete({c.addPending(info("/m/a.flac"))}); });
    EXPECT_EQ(c.totals().tracks, 1u);
}

TEST_F(CatalogueTest, FileThatIsNotADatabaseIsAClearError)
{
    // SQLite does not read a file's header when opening it, only on first access, so the
    // constructor has to touch the contents for the error to surface there.
    folder.write("catalogue.sqlite", std::string(4096, 'x'));
    try {
        SqliteCatalogue c(file);
        FAIL() << "opened a damaged file";
    } catch (const CatalogueError& e) {
        EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
}

TEST_F(CatalogueTest, ReadingACatalogueOfAnEarlierSchemaSaysToIndexAgain)
{
    // As an earlier version left it: tracks and covers, no meta table.
    {
        // Closed again before the table is dropped through a connection of its own.
        SqliteCatalogue c(file);
        c.transaction([&] { c.markComplete({c.addPending(info("/m/a.flac"))}); });
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE meta", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    try {
        // Opened for reading, the catalogue cannot add the table, so the error has to name the
        // file and the command that can.
        SqliteCatalogue c(file, true);
        FAIL() << "read a catalogue without its meta table";
    } catch (const CatalogueError& e) {
        EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("harklet-server index"), std::string::npos) << e.what();
    }
    // Opened for writing, as the index run does, it is made whole.
    SqliteCatalogue(file).putMeta("identity", "x");
    // The writer above is a temporary, gone at the end of its statement. The track added before
    // the table was dropped must have survived the repair.
    SqliteCatalogue reader(file, true);
    EXPECT_EQ(reader.totals().tracks, 1u);
}

} // namespace
} // namespace harklet::server
