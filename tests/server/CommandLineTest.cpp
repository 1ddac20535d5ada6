// harklet-server as a user runs it: index, query (exit 0 for a match, 1 for
// none, 2 for an error), stats, serve without an index, and an indexer killed in the middle
// of a run, after which the index still opens and a second run completes it.
#include "tests/server/support/ScratchFolder.h"
#include "tests/server/support/ServerProcess.h"
#include "tests/server/support/SyntheticMusic.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harklet::server {
namespace {

// Runs the server as separate processes and judges them by exit code and by the text they leave in
// files under the fixture's folder. A test typically synthesises music into `music`, indexes it,
// and queries with excerpts cut from the samples kept in `tracks`, so `writeTracks` has to come
// before `excerptFile`. State passes from one process to the next through the index folder that
// `withStore` names. `run` blocks until its process ends, while `startServe` leaves one running
// that the test must signal and wait for.
constexpr int RATE = 8000;

struct Outcome {
    int status = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
};

using test::slurp;
using test::startServer;
using test::waitForExit;

class CommandLineTest : public ::testing::Test {
protected:
    // Reads the two files only after the process has ended, when their text is complete. A command
    // that does not end by itself would block here, so a running `serve` goes through `startServe`
    // instead.
    Outcome run(const std::vector<std::string>& args)
    {
        pid_t pid = startServer(args, folder / "out.txt", folder / "err.txt");
        Outcome r;
        r.status = waitForExit(pid);
        r.out = slurp(folder / "out.txt");
        r.err = slurp(folder / "err.txt");
        return r;
    }

    // Inserts right after the command name, so that name stays first and file arguments stay last:
    // {"query", "f.wav"} becomes {"query", "--store", ".../index", "f.wav"}. `args` must hold at
    // least the command, or the insert position lies past the end.
    std::vector<std::string> withStore(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"--store", folder / "index"});
        return args;
    }

    // The number k ties everything together: `tracks[k]`, the file `piecek.wav` and the title
    // "Piece k". That holds only when this is called once per test, since a second call appends to
    // `tracks` while its names start again at 0.
    void writeTracks(int count, double seconds)
    {
        for (int k = 0; k < count; ++k) {
            tracks.push_back(testing::syntheticMusic(static_cast<uint32_t>(k), seconds, RATE));
            test::writeSoundFile(folder / ("music/piece" + std::to_string(k) + ".wav"), tracks.back(), RATE,
                                 {"Piece " + std::to_string(k), "Composer", ""});
        }
    }

    // Cuts 11 seconds: `excerptFile(1, 9)` copies samples 72000 up to 160000 of piece 1. The track
    // must last at least `from` + 11 seconds, or the range runs past its end. The file is named by
    // track alone, so another excerpt of the same track takes the same path.
    std::string excerptFile(int track, double from)
    {
        auto begin = tracks[static_cast<size_t>(track)].begin() + static_cast<long>(from * RATE);
        std::string file = folder / ("query" + std::to_string(track) + ".wav");
        test::writeSoundFile(file, std::vector<float>(begin, begin + 11 * RATE), RATE);
        return file;
    }

    // Starts `serve` on a free port and waits for its start line (it comes
    // once the port is bound).
    pid_t startServe(std::string& startLine, const std::string& name = "serve")
    {
        // Port 0 lets the system pick a free port, so the real one is known only from the start
        // line. The files carry `name` to keep them apart from the out.txt and err.txt that `run`
        // uses while this process is alive.
        pid_t pid = startServer(withStore({"serve", "--listen", "127.0.0.1:0"}), folder / (name + "-out.txt"),
                                folder / (name + "-err.txt"));
        // Waits for the newline, because a read may catch a half-written line. After 3000 rounds
        // of 20 ms, about a minute, it gives up and leaves the caller's checks to fail on the text
        // so far. `startLine` must come in without a newline, or the wait is skipped.
        for (int i = 0; i < 3000 && startLine.find('\n') == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            startLine = slurp(folder / (name + "-err.txt"));
        }
        return pid;
    }

    // The start line of a `serve` stopped with SIGTERM, which must end it cleanly.
    std::string startLineOfServe()
    {
        std::string err;
        pid_t pid = startServe(err);
        kill(pid, SIGTERM);
        // A process that the signal itself ended would give 128 + 15 = 143, so 0 shows that
        // `serve` caught it and shut down.
        EXPECT_EQ(waitForExit(pid), 0) << err;
        return err;
    }

    test::ScratchFolder folder;
    // Samples by piece number, kept so that a query holds the same sound as the indexed file.
    std::vector<std::vector<float>> tracks;
};

TEST_F(CommandLineTest, IndexQueryAndStats)
{
    writeTracks(3, 30);
    // The query file itself exists here, so the error can only come from the absent index.
    Outcome noIndex = run(withStore({"query", excerptFile(1, 9)}));
    EXPECT_EQ(noIndex.status, 2) << noIndex.out << noIndex.err;
    EXPECT_NE(noIndex.err.find("no index at"), std::string::npos) << noIndex.err;

    Outcome indexed = run(withStore({"index", "--progress", "never", folder / "music"}));
    ASSERT_EQ(indexed.status, 0) << indexed.err;
    EXPECT_NE(indexed.err.find("indexed 3 files"), std::string::npos) << indexed.err;

    Outcome match = run(withStore({"query", excerptFile(1, 9)}));
    EXPECT_EQ(match.status, 0) << match.out << match.err;
    // `rfind` with position 0 tests for a prefix: the title has to be the first line of the
    // output.
    EXPECT_EQ(match.out.rfind("Piece 1\n", 0), 0u) << match.out;
    EXPECT_NE(match.out.find("artist:  Composer"), std::string::npos) << match.out;

    // A saved client upload is read as the server reads one.
    std::vector<uint8_t> image =
        testing::clientUpload(std::vector<float>(tracks[2].begin() + 5 * RATE, tracks[2].begin() + 16 * RATE));
    // Built from iterators, so zero bytes in the upload do not cut the string short.
    std::string saved = folder.write("upload.bin", std::string(image.begin(), image.end()));
    Outcome fromUpload = run(withStore({"query", saved}));
    EXPECT_EQ(fromUpload.status, 0) << fromUpload.out << fromUpload.err;
    EXPECT_EQ(fromUpload.out.rfind("Piece 2\n", 0), 0u) << fromUpload.out;

    std::string noise = folder / "noise.wav";
    // As long as an excerpt, so the miss comes from the content and not from too little sound.
    test::writeSoundFile(noise, testing::noise(11 * RATE, 0.1f, 3), RATE);
    Outcome none = run(withStore({"query", noise}));
    EXPECT_EQ(none.status, 1) << none.out << none.err;
    EXPECT_EQ(none.out.rfind("no match", 0), 0u) << none.out;

    Outcome missing = run(withStore({"query", folder / "missing.wav"}));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("missing.wav"), std::string::npos);

    Outcome stats = run(withStore({"stats"}));
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_NE(stats.out.find("tracks:         3\n"), std::string::npos) << stats.out;
    // Three tracks of 30 s are 90 / 3600 = 0.025 hours, shown with two decimals as 0.03.
    EXPECT_NE(stats.out.find("hours:          0.03\n"), std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("MB per hour"), std::string::npos) << stats.out;
}

TEST_F(CommandLineTest, UsageErrorsAreOneLineAndExitTwo)
{
    // The first element spells out its type so that the compiler can deduce the list's element
    // type; the bare braces after it rely on that. It is also the case of no arguments at all.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"frobnicate"},
                                                 {"serve", "--listen", "nowhere"},
                                                 {"serve", "--listen"},
                                                 {"index"},
                                                 {"index", "--jobs", "many", "x"},
                                                 {"serve", "--public-url", "ftp://x"},
                                                 {"serve", "--threads", "0x"},
                                                 {"query", "--bogus", "1"}}) {
        // Passed without `withStore`, which needs a command name that the empty case lacks.
        Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("harklet-server: ", 0), 0u) << r.err;
    }
}

TEST_F(CommandLineTest, ServeWithoutAnIndexSaysHowToAddMusicAndStopsOnSignal)
{
    std::string err = startLineOfServe();
    EXPECT_NE(err.find("serving on 127.0.0.1:"), std::string::npos) << err;
    // `/` binds tighter than `+`, so the store path is joined first. The advice must name the very
    // store that `serve` was given, so that a user can copy it.
    EXPECT_NE(err.find("add some with `harklet-server index --store " + folder / "index" + " DIR...`"),
              std::string::npos)
        << err;
}

TEST_F(CommandLineTest, SecondServeOnABusyPortRefusesToStart)
{
    std::string err;
    pid_t first = startServe(err, "first");
    size_t at = err.find("serving on 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << err;
    std::string port = err.substr(at + 21, err.find(' ', at + 21) - at - 21);
    // The first server is signalled only after this returns, so it holds the port for the whole
    // attempt.
    Outcome second = run(withStore({"serve", "--listen", "127.0.0.1:" + port}));
    kill(first, SIGTERM);
    EXPECT_EQ(waitForExit(first), 0);
    // A failure while starting gives 1, unlike the 2 of a usage error.
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("address in use"), std::string::npos) << second.err;
}

TEST_F(CommandLineTest, KilledIndexerLeavesAnIndexThatOpensAndARerunCompletes)
{
    writeTracks(24, 40);
    // Small batches, one thread: some tracks are written by the time a few
    // files are done, the rest are not.
    pid_t pid =
        startServer(withStore({"index", "--jobs", "1", "--batch", "2", "--progress", "always", folder / "music"}),
                    folder / "out.txt", folder / "err.txt");
    for (int i = 0; i < 1000; ++i) {
        // The count is read backwards from the last " files", to the slash before it and the space
        // before that, so "5/24 files" gives 5 and the latest progress wins over earlier text. All
        // three positions are checked before `stoi`, which would throw on text that is no number.
        std::string bar = slurp(folder / "err.txt");
        size_t at = bar.rfind(" files");
        size_t slash = bar.rfind('/', at);
        size_t begin = bar.rfind(' ', slash);
        if (at != std::string::npos && slash != std::string::npos && begin != std::string::npos &&
            std::stoi(bar.substr(begin + 1, slash - begin - 1)) >= 5)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // SIGKILL cannot be caught, so the indexer gets no chance to finish or tidy up.
    kill(pid, SIGKILL);
    ASSERT_EQ(waitForExit(pid), 128 + SIGKILL) << "the run ended before it was killed: make it longer";

    Outcome stats = run(withStore({"stats"}));
    EXPECT_EQ(stats.status, 0) << stats.err;
    size_t at = stats.out.find("tracks:");
    ASSERT_NE(at, std::string::npos) << stats.out;
    // 7 is the length of "tracks:"; `stoi` skips the padding after it and stops at the line's end.
    int completeBeforeKill = std::stoi(stats.out.substr(at + 7));
    // Both bounds are strict: 0 would mean that no work survived the kill, 24 that nothing was
    // left for the rerun to do.
    EXPECT_GT(completeBeforeKill, 0);
    EXPECT_LT(completeBeforeKill, 24);
    Outcome query = run(withStore({"query", excerptFile(3, 10)}));
    // Piece 3 may or may not have been written before the kill, so a match and a miss both pass;
    // only an error fails.
    EXPECT_TRUE(query.status == 0 || query.status == 1) << query.status << query.err;
    std::string serving = startLineOfServe();
    EXPECT_NE(serving.find(std::to_string(completeBeforeKill) + " tracks"), std::string::npos) << serving;

    Outcome rerun = run(withStore({"index", "--progress", "never", folder / "music"}));
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    stats = run(withStore({"stats"}));
    EXPECT_NE(stats.out.find("tracks:         24\n"), std::string::npos) << stats.out << rerun.err;
    // Samples the first, middle and last piece, each queried from 20 s to 31 s of its 40.
    for (int k : {0, 12, 23}) {
        Outcome q = run(withStore({"query", excerptFile(k, 20)}));
        EXPECT_EQ(q.status, 0) << q.out;
        EXPECT_EQ(q.out.rfind("Piece " + std::to_string(k) + "\n", 0), 0u) << q.out;
    }
    // Nothing was indexed twice: a third run finds every file unchanged.
    Outcome third = run(withStore({"index", "--progress", "never", folder / "music"}));
    EXPECT_NE(third.err.find("indexed 0 files"), std::string::npos) << third.err;
    EXPECT_NE(third.err.find("24 unchanged"), std::string::npos) << third.err;
}

// Postings name tracks by id alone: a catalogue that is not the store's own
// is refused, and postings that were lost are indexed again by the next run.
TEST_F(CommandLineTest, StoreAndCatalogueOfDifferentIndexesAreRefusedAndLostPostingsAreRedone)
{
    writeTracks(3, 25);
    ASSERT_EQ(run(withStore({"index", "--progress", "never", folder / "music"})).status, 0);
    const std::string other = folder / "other.sqlite";

    // A second catalogue on the same store would hand out the old ids again.
    for (const char* command : {"index", "query"}) {
        // The options go in first and the folder or query file is appended after them.
        std::vector<std::string> args = withStore({command, "--catalogue", other});
        args.push_back(command == std::string("index") ? folder / "music" : excerptFile(1, 5));
        Outcome r = run(args);
        // An index that cannot be used ends a run with 1, and a query with 2 (1 is "no match").
        EXPECT_EQ(r.status, command == std::string("index") ? 1 : 2) << command << r.out;
        EXPECT_NE(r.err.find("was not made with"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("give the catalogue made with this store"), std::string::npos) << r.err;
    }

    // Another index's store beside this one's catalogue.
    Outcome second = run({"index", "--progress", "never", "--store", folder / "second", folder / "music"});
    ASSERT_EQ(second.status, 0) << second.err;
    // Both indexes were made from the same music, so plausible track data on each side must not
    // hide that the halves do not belong together.
    Outcome crossed = run(
        {"query", "--store", folder / "second", "--catalogue", folder / "index/catalogue.sqlite", excerptFile(1, 5)});
    EXPECT_EQ(crossed.status, 2);
    EXPECT_NE(crossed.err.find("belongs to another index"), std::string::npos) << crossed.err;

    // The postings deleted, the catalogue kept.
    std::filesystem::remove(folder / "index/data.mdb");
    Outcome lost = run(withStore({"query", excerptFile(1, 5)}));
    EXPECT_EQ(lost.status, 2);
    EXPECT_NE(lost.err.find("lost the postings"), std::string::npos) << lost.err;
    // The music files have not changed, which would normally let the run skip them; the missing
    // postings must override that.
    Outcome redo = run(withStore({"index", "--progress", "never", folder / "music"}));
    ASSERT_EQ(redo.status, 0) << redo.err;
    EXPECT_NE(redo.err.find("had lost the postings of 3 tracks"), std::string::npos) << redo.err;
    EXPECT_NE(redo.err.find("indexed 3 files"), std::string::npos) << redo.err;
    Outcome found = run(withStore({"query", excerptFile(1, 5)}));
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out.rfind("Piece 1\n", 0), 0u) << found.out;
}

} // namespace
} // namespace harklet::server
