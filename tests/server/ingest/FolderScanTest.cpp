// Finding music below folders: extensions in any case, each real file once
// even through links, link loops that end, and roots that are not there.
#include "server/ingest/FolderScan.h"

#include "tests/server/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace harklet::server {
namespace {

// Builds small folder trees, scans them and checks both halves of the ScanResult, the files found
// and the problems reported. Unsuitable files met inside a folder are passed over in silence, but
// one named as a root is a problem.
TEST(FolderScan, FindsMusicByExtensionOnceThroughLinksAndLoops)
{
    test::ScratchFolder folder;
    for (const char* name : {"a/one.WAV", "a/two.flac", "a/b/three.Ogg", "a/b/four.opus", "a/b/five.mp3", "a/six.oga"})
        folder.write(name, "x");
    // Only a last extension counts: "mp3" has no dot and "track.mp3.txt" ends in another one.
    for (const char* name : {"a/cover.jpg", "a/song.ini", "a/b/mp3", "a/b/track.mp3.txt"})
        folder.write(name, "x");
    fs::create_directory_symlink(folder.path() / "a", folder.path() / "a/b/loop");
    fs::create_symlink(folder.path() / "a/two.flac", folder.path() / "a/link.flac");

    // The second and third roots lie within the first, so their files are reached more than once.
    ScanResult scan = FolderScan::scan({folder / "a", folder / "a/b", folder / "a/one.WAV"});
    std::vector<std::string> names;
    for (const FoundFile& f : scan.files) {
        // Found paths are real ones, so the base must be canonical too, or a link above the
        // scratch folder would spoil the relative names.
        names.push_back(fs::path(f.path).lexically_relative(fs::canonical(folder.path())).string());
        EXPECT_EQ(f.size, 1);
        EXPECT_GT(f.mtime, 1600000000);
    }
    // Comparing vectors also pins the order, sorted by path across folders.
    EXPECT_EQ(names, (std::vector<std::string>{"a/b/five.mp3", "a/b/four.opus", "a/b/three.Ogg", "a/one.WAV",
                                               "a/six.oga", "a/two.flac"}));
    EXPECT_TRUE(scan.problems.empty());
}

TEST(FolderScan, RootsThatAreMissingOrNotMusicAreReported)
{
    test::ScratchFolder folder;
    std::string text = folder.write("notes.txt", "x");
    ScanResult scan = FolderScan::scan({folder / "nothing-here", text});
    EXPECT_TRUE(scan.files.empty());
    // Stops here on a wrong count, since both entries are indexed below, in the order of the
    // roots.
    ASSERT_EQ(scan.problems.size(), 2u);
    EXPECT_NE(scan.problems[0].find("nothing-here: no such file or folder"), std::string::npos);
    EXPECT_NE(scan.problems[1].find("not a music file"), std::string::npos);
}

} // namespace
} // namespace harklet::server
