// The tag files byte for byte, the counter, the trim and reading damaged files back.
#include "tags/TagStore.h"
#include "tags/Tag.h"
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <iterator>

namespace harklet {
namespace {

using Bytes = std::vector<uint8_t>;

// A disk that takes files of at most this many bytes: a longer write fails,
// as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // By default SIGXFSZ ends the process. While it is ignored, a write past the limit fails
        // with an error that the code under test can handle.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may
        // raise the soft one again without privileges.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        // The handler comes back after the limit, so there is no moment when the low limit meets
        // the default action that ends the process.
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

// Gives each test an empty data folder of its own and helpers that work on the raw files, so that
// what the store writes is checked without the store's own reading code. The application is not
// started; tests that check the log make a started TestApp instead.
class TagStoreTest : public ::testing::Test {
protected:
    // testApp is a member, so its temporary folder already exists when this body runs. The data
    // folder is made here because the tests put files into it directly.
    TagStoreTest() { std::filesystem::create_directories(folder()); }

    std::filesystem::path folder() const { return testApp.dataFolder() / "data"; }

    Bytes read(const std::string& name) const
    {
        // A missing file reads as no bytes rather than as an error, so use exists() where the
        // difference matters.
        std::ifstream in(folder() / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& name, const Bytes& bytes) const
    {
        std::ofstream out(folder() / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(folder() / name); }
    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (const auto& entry : std::filesystem::directory_iterator(folder()))
            result.push_back(entry.path().filename().string());
        // A directory is listed in no particular order. The sort is by text, so "12.dat" comes
        // before "4.dat", and expected lists must be in that order too.
        std::sort(result.begin(), result.end());
        return result;
    }
    void storeTags(int32_t from, int32_t to) const
    {
        for (int32_t n = from; n <= to; ++n) {
            // Eleven zero bytes are the smallest complete tag: three wide texts with a terminator
            // of 2 bytes each and five narrow ones with 1 byte each, 3 * 2 + 5 = 11.
            write(std::to_string(n) + ".dat", Bytes(11, 0));
            write(std::to_string(n) + ".jpg", {0xFF, 0xD8});
        }
    }

    test::TestApp testApp{{.start = false}};
};

TEST_F(TagStoreTest, SavesTheTextsBackToBack)
{
    struct Case {
        const char* what;
        std::u16string album, artist, trackTitle;
        std::string narrow;
        Bytes expected;
    };
    // The file is three wide texts and then five narrow ones, each ended by a zero and with no
    // lengths or header. In the first case each wide text takes 2 bytes for its letter and 2 for
    // its terminator, and the five empty narrow texts add one zero each: 3 * 4 + 5 = 17 bytes.
    const Case cases[] = {
        {"one letter each", u"A", u"B", u"C", "", {0x41, 0, 0, 0, 0x42, 0, 0, 0, 0x43, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"all empty", u"", u"", u"", "", Bytes(11, 0)},
        {"wide units low byte first, narrow bytes as held",
         u"\u00e9\u20ac",
         u"",
         u"",
         "\xe9x",
         {0xE9, 0x00, 0xAC, 0x20, 0,   0, 0,    0,   0, 0,    0xE9, 'x', 0,
          0xE9, 'x',  0,    0xE9, 'x', 0, 0xE9, 'x', 0, 0xE9, 'x',  0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tag tag;
        // Each case saves under the same number, so the later ones also show that a save replaces
        // a longer or shorter file completely.
        tag.number = 7;
        tag.album = c.album;
        tag.artist = c.artist;
        tag.trackTitle = c.trackTitle;
        tag.wallpaperUrl = tag.ringerUrl = tag.smsMessage = tag.recommendUrl = tag.fullSongUrl = c.narrow;
        // This address appears in none of the expected bytes: save leaves it out of the file.
        tag.albumArtUrl = "http://art.example/never-stored";
        tag.save();
        EXPECT_EQ(read("7.dat"), c.expected);
        EXPECT_FALSE(exists("7.jpg"));
    }
    EXPECT_EQ(names(), std::vector<std::string>{"7.dat"}) << "no temporary file is left behind";
}

TEST(TagSaveTest, SavesTheAlbumArtExactlyAndLogsIt)
{
    test::TestApp running; // a started program, for its log
    std::filesystem::path data = running.dataFolder() / "data";
    // Marked after the start, so the program's own start-up lines stay out of the comparison
    // below.
    running.markLog();
    const Bytes picture = {0xFF, 0xD8, 0x00, 0x01, 0xFF, 0xD9};
    Tag tag;
    tag.number = 3;
    tag.albumArt = picture.data();
    tag.albumArtSize = int32_t(picture.size());
    tag.save();
    std::ifstream in(data / "3.jpg", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), picture);
    // The first line gives the size to be written, the second the bytes that reached the file.
    // Both end in a carriage return and a line feed.
    EXPECT_EQ(running.newLog(), "writing album art data file (6 byes)\r\n6 bytes actually written to file\r\n");

    Tag empty;
    empty.number = 4;
    empty.albumArt = picture.data();
    // A picture pointer with a size of 0 still makes a file, an empty one. The tags of the test
    // above, given no picture, make none.
    empty.albumArtSize = 0;
    empty.save();
    EXPECT_TRUE(std::filesystem::exists(data / "4.jpg"));
    EXPECT_EQ(std::filesystem::file_size(data / "4.jpg"), 0u);
    // Drops the lines logged for tag 4, so that the last check sees only what saving tag 5 logs.
    running.newLog();

    // A folder where the picture's temporary file would go: no picture file
    // can be made, so neither line is written.
    std::filesystem::create_directory(data / "5.jpg.part");
    Tag blocked;
    blocked.number = 5;
    blocked.albumArt = picture.data();
    blocked.albumArtSize = int32_t(picture.size());
    blocked.save();
    // The texts are saved even though the picture cannot be.
    EXPECT_TRUE(std::filesystem::exists(data / "5.dat"));
    EXPECT_FALSE(std::filesystem::exists(data / "5.jpg"));
    EXPECT_EQ(running.newLog(), "");
}

TEST_F(TagStoreTest, NextTagNumberCountsFromTheStoredCounter)
{
    // With neither a counter nor tags the count starts at 0. The file holds the number to hand out
    // next, as 4 bytes with the lowest first, so it reads 1 after 0 was given.
    EXPECT_EQ(TagStore::nextTagNumber(), 0);
    EXPECT_EQ(read("nexttag.num"), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(TagStore::nextTagNumber(), 1);
    EXPECT_EQ(read("nexttag.num"), (Bytes{2, 0, 0, 0}));

    // 0x012C is 300, which needs two bytes and so shows the byte order. The counter then holds
    // 301, 0x012D.
    write("nexttag.num", {0x2C, 0x01, 0, 0});
    EXPECT_EQ(TagStore::nextTagNumber(), 300);
    EXPECT_EQ(read("nexttag.num"), (Bytes{0x2D, 0x01, 0, 0}));
}

TEST_F(TagStoreTest, NextTagNumberNeverHandsOutAStoredNumber)
{
    // The highest stored number is 6, so 7 is the lowest answer that lies above all stored tags.
    storeTags(4, 6);
    struct Case {
        const char* what;
        std::optional<Bytes> counter;
        int32_t expected;
    };
    // The answer is the larger of the counter and the highest stored number plus one. A counter of
    // 20 wins over 7, while one of 5 loses to it. A file of the wrong length, or one whose top bit
    // makes the value negative, is treated as if there were no counter.
    const Case cases[] = {
        {"counter missing", std::nullopt, 7},
        {"counter of 3 bytes", Bytes{9, 0, 0}, 7},
        {"counter behind the files", Bytes{5, 0, 0, 0}, 7},
        {"counter ahead of the files", Bytes{20, 0, 0, 0}, 20},
        {"counter below 0 counts as none", Bytes{0, 0, 0, 0x80}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The call in the previous case stored a counter, which has to go for the "missing" case
        // to hold whatever the order of the cases.
        std::filesystem::remove(folder() / "nexttag.num");
        if (c.counter)
            write("nexttag.num", *c.counter);
        EXPECT_EQ(TagStore::nextTagNumber(), c.expected);
        // The expected numbers are 7 and 20, so the counter after them, 8 or 21, fits in the
        // lowest byte.
        EXPECT_EQ(read("nexttag.num"), (Bytes{uint8_t(c.expected + 1), 0, 0, 0}));
    }
}

TEST_F(TagStoreTest, PastTheLargestNumberTheCountStartsAgainWithoutAStoredNumber)
{
    // A tag numbered 2147483647 has no number above it; 0 and 1 are taken too.
    storeTags(0, 1);
    write("2147483647.dat", Bytes(11, 0));
    // These bytes are 2147483647, the largest int32_t. That number is taken and adding one would
    // overflow, so the search goes back to 0, passes the stored 0 and 1 and gives 2.
    write("nexttag.num", {0xFF, 0xFF, 0xFF, 0x7F});
    EXPECT_EQ(TagStore::nextTagNumber(), 2);
}

TEST_F(TagStoreTest, UnwritableCounterStillGivesFreshNumbers)
{
    write("nexttag.num", {2, 0, 0, 0});
    // The lambda keeps the limit to this one call. The reads and the save further down need a disk
    // that takes whole files again.
    int32_t first = [] {
        // The counter needs 4 bytes, so a limit of 3 makes its write fail partway.
        FileSizeLimit full(3);
        return TagStore::nextTagNumber();
    }();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(read("nexttag.num"), (Bytes{2, 0, 0, 0})) << "the old counter stays whole";

    // The saved tag makes the stale counter's number taken.
    Tag tag;
    tag.number = first;
    tag.save();
    // The file still says 2, but 2.dat now exists, so the number after the highest stored tag is
    // given instead of the same one twice.
    EXPECT_EQ(TagStore::nextTagNumber(), 3);
}

TEST_F(TagStoreTest, FailedSaveLeavesTheOldFile)
{
    write("5.dat", Bytes(11, 0));
    Tag tag;
    tag.number = 5;
    // With this album the file needs 17 bytes: 8 for the three letters and their terminator, 2
    // each for the empty artist and title, and 5 for the narrow texts. The limit of 12 lies below
    // that, so the write fails after it has begun.
    tag.album = u"new";
    {
        FileSizeLimit full(12);
        tag.save();
    }
    EXPECT_EQ(read("5.dat"), Bytes(11, 0));
    // Neither a shortened 5.dat nor a temporary file may remain after the failure.
    EXPECT_EQ(names(), std::vector<std::string>{"5.dat"});
}

TEST_F(TagStoreTest, SaveTrimsTheStoreToTen)
{
    // The names of tags from..to, each with its .dat and .jpg, sorted by name.
    auto filesOf = [](std::vector<int32_t> numbers) {
        std::vector<std::string> files;
        for (int32_t n : numbers) {
            files.push_back(std::to_string(n) + ".dat");
            files.push_back(std::to_string(n) + ".jpg");
        }
        // Sorted as names() sorts, so that the two lists can be compared directly.
        std::sort(files.begin(), files.end());
        return files;
    };
    struct Case {
        const char* what;
        int32_t from, to, saved;
        std::vector<int32_t> left; // with a picture; the saved tag has none
    };
    // The saved tag counts towards the ten. With 3 to 12 stored, saving 13 makes eleven and tag 3
    // goes; with 3 to 11 stored, saving 12 makes ten and nothing goes. In the last case tag 95
    // must go, although "100.dat" comes first in text order: age is judged by number.
    const Case cases[] = {
        {"ten stored, the eleventh saved", 3, 12, 13, {4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"nine stored", 3, 11, 12, {3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"ten stored, across a power of ten", 95, 104, 105, {96, 97, 98, 99, 100, 101, 102, 103, 104}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Files left from the previous case would count towards the ten.
        std::filesystem::remove_all(folder());
        std::filesystem::create_directories(folder());
        storeTags(c.from, c.to);
        Tag tag;
        tag.number = c.saved;
        tag.save();
        std::vector<std::string> expected = filesOf(c.left);
        // The saved tag has no picture, so only its .dat is expected.
        expected.push_back(std::to_string(c.saved) + ".dat");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names(), expected);
    }
}

TEST_F(TagStoreTest, TrimEndsWhenOnlyUnnumberedFilesAreLeft)
{
    for (int i = 0; i < 12; ++i)
        write("notes" + std::to_string(i) + ".dat", {});
    Tag tag;
    tag.number = 1;
    // The save brings the count to 13 .dat files. Deleting tag 1 leaves 12, still more than ten,
    // but none of them has a number to choose by, so the trim has to stop there instead of looping
    // for ever.
    tag.save();
    EXPECT_FALSE(exists("1.dat")) << "the numbered tag is the only one the trim may take";
    EXPECT_EQ(TagStore::countTagFiles(), 12u);
}

TEST_F(TagStoreTest, DeleteOldestTakesTheLowestNumberOnly)
{
    write("12.dat", {});
    write("notes.dat", {});
    write("-3.dat", {});
    write("5.dat", {});
    write("5.jpg", {});
    write("4.jpg", {});      // a picture without its .dat is no tag
    write("2.dat.part", {}); // a temporary file left by a crash is none either
    // Of the candidates 5 and 12 the lower goes, together with its picture. "-3.dat" has a
    // negative number and "notes.dat" none, so neither is ever taken as the oldest.
    TagStore::deleteOldestTag();
    EXPECT_EQ(names(), (std::vector<std::string>{"-3.dat", "12.dat", "2.dat.part", "4.jpg", "notes.dat"}));

    TagStore::deleteTagFiles(12);
    TagStore::deleteTagFiles(99); // nothing there: no error
    EXPECT_EQ(names(), (std::vector<std::string>{"-3.dat", "2.dat.part", "4.jpg", "notes.dat"}));
    // The count goes by the .dat ending and not by the number, so "-3.dat" and "notes.dat" both
    // count although deleteOldestTag passes them over.
    EXPECT_EQ(TagStore::countTagFiles(), 2u);
}

TEST_F(TagStoreTest, OnlyRegularFilesAreTags)
{
    write("7.dat", Bytes(11, 0));
    // Opening a FIFO for reading normally blocks until a writer comes, so a load that did not
    // check the file's type would hang the test.
    ASSERT_EQ(::mkfifo((folder() / "2.dat").c_str(), 0600), 0);
    std::filesystem::create_directory(folder() / "3.dat");
    // A link to a device is no regular file, whether the link itself or its target is looked at.
    std::filesystem::create_symlink("/dev/null", folder() / "4.dat");
    write("5.dat.part", Bytes(11, 0));

    EXPECT_EQ(TagStore::tagFileNames(), std::vector<std::u16string>{u"7.dat"});
    EXPECT_EQ(TagStore::countTagFiles(), 1u);
    Tag tag;
    EXPECT_FALSE(tag.load(u"2.dat")) << "a FIFO is refused, not waited on";
    EXPECT_FALSE(tag.load(u"3.dat"));
    EXPECT_FALSE(tag.load(u"4.dat"));
    // The lowest regular tag is the oldest; the others are left alone.
    TagStore::deleteOldestTag();
    // Only 7.dat is gone. The entries 2, 3 and 4 have lower numbers, yet they must neither be
    // deleted nor keep the real tag from being found.
    EXPECT_EQ(names(), (std::vector<std::string>{"2.dat", "3.dat", "4.dat", "5.dat.part"}));
}

TEST(TagTrimTest, OversizedTagsAreDeletedWithALogLine)
{
    test::TestApp running; // a started program, for its log
    std::filesystem::path data = running.dataFolder() / "data";
    auto write = [&](const std::string& name, size_t size) {
        // The stream is a temporary, so the file is written out and closed by the end of the
        // statement.
        std::ofstream(data / name, std::ios::binary) << std::string(size, '\0');
    };
    // One byte above the bound of 65536 bytes. Tag 4 lies exactly on it, which fixes the
    // comparison as "larger than" and not "at least".
    write("3.dat", 64 * 1024 + 1);
    write("3.jpg", 2);
    write("4.dat", 64 * 1024);
    running.markLog();
    Tag tag;
    tag.number = 5;
    // Saving any tag also clears out oversized ones. Three tags are far below ten, so the trim by
    // count plays no part here.
    tag.save();
    EXPECT_FALSE(std::filesystem::exists(data / "3.dat"));
    EXPECT_FALSE(std::filesystem::exists(data / "3.jpg"));
    EXPECT_TRUE(std::filesystem::exists(data / "4.dat")) << "at the bound it is still a tag";
    EXPECT_TRUE(std::filesystem::exists(data / "5.dat"));
    // The whole new log is compared: there is one line for the tag, and none for its picture,
    // which is deleted with it.
    EXPECT_EQ(running.newLog(),
              "TagStore::deleteOversizedTags: deleting 3.dat (65537 bytes), too large to be a tag\r\n");
}

TEST(TagNumberTest, ParsesLikePercentD)
{
    // Leading blanks and a sign are accepted, and reading stops at the first character that is no
    // digit. Without any digit the result is -1, and a number too large for int32_t becomes
    // 2147483647.
    const std::pair<std::u16string, int32_t> cases[] = {
        {u"12.dat", 12}, {u"007.dat", 7}, {u"abc.dat", -1}, {u"-3.dat", -3},    {u" 4.dat", 4},
        {u"+8.dat", 8},  {u"-.dat", -1},  {u"", -1},        {u"12abc.dat", 12}, {u"99999999999.dat", 2147483647},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(TagStore::parseTagNumber(name), expected) << std::string(name.begin(), name.end());
    // The paths are the device's own, with backslashes, and a negative number is written into them
    // as it is.
    EXPECT_EQ(TagStore::datPath(-3), u"\\Application Data\\Harklet\\-3.dat");
    EXPECT_EQ(TagStore::jpgPath(12), u"\\Application Data\\Harklet\\12.jpg");
}

TEST_F(TagStoreTest, LoadReadsAHandWrittenFile)
{
    // album "Alb\u00fcm", artist "Ab", track title "" (wide, low byte first),
    // then "http://w", "null", "Hi", "" and "http://f".
    const Bytes file = {'A', 0,   'l', 0,   'b', 0,   0xFC, 0,   'm', 0, 0, 0, //
                        'A', 0,   'b', 0,   0,   0,                            //
                        0,   0,                                                //
                        'h', 't', 't', 'p', ':', '/', '/',  'w', 0,            //
                        'n', 'u', 'l', 'l', 0,   'H', 'i',  0,   0,            //
                        'h', 't', 't', 'p', ':', '/', '/',  'f', 0};
    // A file time counts units of 100 nanoseconds from the year 1601, while the system clock
    // counts from 1970. The 11644473600 seconds between the two are added, scaled by the 10000000
    // units in a second.
    auto fileTimeNow = [] {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100) +
               11644473600ull * 10000000ull;
    };
    uint64_t before = fileTimeNow();
    write("12.dat", file);

    Tag loaded;
    // Filled beforehand to show that load clears a text the file does not hold.
    loaded.albumArtUrl = "left over";
    ASSERT_TRUE(loaded.load(u"12.dat"));
    EXPECT_EQ(loaded.number, 12);
    EXPECT_EQ(loaded.album, u"Alb\u00fcm");
    EXPECT_EQ(loaded.artist, u"Ab");
    EXPECT_EQ(loaded.trackTitle, u"");
    EXPECT_EQ(loaded.wallpaperUrl, "http://w");
    EXPECT_EQ(loaded.ringerUrl, "null");
    EXPECT_EQ(loaded.smsMessage, "Hi");
    EXPECT_EQ(loaded.recommendUrl, "");
    EXPECT_EQ(loaded.fullSongUrl, "http://f");
    EXPECT_EQ(loaded.albumArtUrl, "") << "not stored, so emptied";
    EXPECT_EQ(loaded.albumArt, nullptr);
    // The file time of the file itself, taken around the write (file systems
    // keep times a little coarser than the clock).
    EXPECT_GT(loaded.created, before - 20000000ull);
    // 20000000 units of 100 nanoseconds allow two seconds on either side.
    EXPECT_LT(loaded.created, fileTimeNow() + 20000000ull);
}

TEST_F(TagStoreTest, LoadRefusesDamagedFilesWithoutReadingPastThem)
{
    Bytes full = {0x41, 0, 0, 0, 0x42, 0, 0, 0, 0x43, 0, 0, 0, 0, 0, 0, 0, 0};
    // Every text empty but the SMS text, which fills the file to the given
    // size: 3 wide and 5 narrow terminators leave it size - 11 bytes.
    auto longTag = [](size_t size) {
        // The first 8 zeros end the three wide texts (6 bytes) and the two narrow ones before the
        // SMS text. The last 3 end the SMS text and the two empty ones behind it, so 5000 bytes
        // hold a text of 4989.
        Bytes b(size, 'x');
        for (size_t i = 0; i < 8; ++i)
            b[i] = 0;
        b[size - 3] = b[size - 2] = b[size - 1] = 0;
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        bool loads;
        size_t smsLength = 0;
    };
    // A tag loads only if all eight terminators are found within 64 KiB; bytes after the eighth
    // are ignored. The cut to 5 bytes falls between the two bytes of the "B".
    const Case cases[] = {
        {"complete", full, true},
        {"last terminator missing", Bytes(full.begin(), full.end() - 1), false},
        {"cut inside a wide unit", Bytes(full.begin(), full.begin() + 5), false},
        {"empty", {}, false},
        {"a text ending behind the first 4096 bytes", longTag(5000), true, 5000 - 11},
        {"64 KiB exactly", longTag(64 * 1024), true, 64 * 1024 - 11},
        {"one byte more than 64 KiB", longTag(64 * 1024 + 1), false},
        {"bytes behind the eighth text",
         [&] {
             Bytes b = full;
             b.push_back('z');
             return b;
         }(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("9.dat", c.bytes);
        Tag tag;
        tag.artist = u"kept";
        EXPECT_EQ(tag.load(u"9.dat"), c.loads);
        // The number comes from the file's name and is set even when the load fails.
        EXPECT_EQ(tag.number, 9);
        // A refused file must not change the texts, so they may be assigned only once the whole
        // file has proved readable.
        if (!c.loads) {
            EXPECT_EQ(tag.artist, u"kept");
        } else if (c.smsLength) {
            EXPECT_EQ(tag.smsMessage, std::string(c.smsLength, 'x'));
        } else {
            EXPECT_EQ(tag.artist, u"B");
        }
    }
    Tag missing;
    // A file that is not there is reported by false, with no exception.
    EXPECT_FALSE(missing.load(u"404.dat"));
    EXPECT_FALSE(missing.load(u"../outside.dat"));
}

TEST(TagTest, ReleaseEmptiesEveryTextOnce)
{
    Tag tag;
    tag.album = u"a";
    tag.smsMessage = "s";
    tag.albumArtUrl = "u";
    tag.release();
    EXPECT_TRUE(tag.album.empty() && tag.smsMessage.empty() && tag.albumArtUrl.empty());
    // A second release finds everything already empty and must do no harm.
    tag.release();
    EXPECT_TRUE(tag.album.empty());
}

} // namespace
} // namespace harklet
