// The tag files byte for byte, the counter, the trim and reading damaged files back.
#include "tags/Tag.h"
#include "tags/TagStore.h"
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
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
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

class TagStoreTest : public ::testing::Test {
protected:
    TagStoreTest() { std::filesystem::create_directories(folder()); }

    std::filesystem::path folder() const { return testApp.dataFolder() / "data"; }

    Bytes read(const std::string& name) const
    {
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
        std::sort(result.begin(), result.end());
        return result;
    }
    void storeTags(int32_t from, int32_t to) const
    {
        for (int32_t n = from; n <= to; ++n) {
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
    const Case cases[] = {
        {"one letter each", u"A", u"B", u"C", "",
         {0x41, 0, 0, 0, 0x42, 0, 0, 0, 0x43, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"all empty", u"", u"", u"", "", Bytes(11, 0)},
        {"wide units low byte first, narrow bytes as held", u"\u00e9\u20ac", u"", u"", "\xe9x",
         {0xE9, 0x00, 0xAC, 0x20, 0, 0, 0, 0, 0, 0, 0xE9, 'x', 0, 0xE9, 'x', 0, 0xE9, 'x', 0, 0xE9, 'x', 0,
          0xE9, 'x', 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tag tag;
        tag.number = 7;
        tag.album = c.album;
        tag.artist = c.artist;
        tag.trackTitle = c.trackTitle;
        tag.wallpaperUrl = tag.ringerUrl = tag.smsMessage = tag.recommendUrl = tag.fullSongUrl = c.narrow;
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
    running.markLog();
    const Bytes picture = {0xFF, 0xD8, 0x00, 0x01, 0xFF, 0xD9};
    Tag tag;
    tag.number = 3;
    tag.albumArt = picture.data();
    tag.albumArtSize = int32_t(picture.size());
    tag.save();
    std::ifstream in(data / "3.jpg", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), picture);
    EXPECT_EQ(running.newLog(), "writing album art data file (6 byes)\r\n6 bytes actually written to file\r\n");

    Tag empty;
    empty.number = 4;
    empty.albumArt = picture.data();
    empty.albumArtSize = 0;
    empty.save();
    EXPECT_TRUE(std::filesystem::exists(data / "4.jpg"));
    EXPECT_EQ(std::filesystem::file_size(data / "4.jpg"), 0u);
}

TEST_F(TagStoreTest, NextTagNumberCountsFromTheStoredCounter)
{
    EXPECT_EQ(TagStore::nextTagNumber(), 0);
    EXPECT_EQ(read("nexttag.num"), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(TagStore::nextTagNumber(), 1);
    EXPECT_EQ(read("nexttag.num"), (Bytes{2, 0, 0, 0}));

    write("nexttag.num", {0x2C, 0x01, 0, 0});
    EXPECT_EQ(TagStore::nextTagNumber(), 300);
    EXPECT_EQ(read("nexttag.num"), (Bytes{0x2D, 0x01, 0, 0}));
}

TEST_F(TagStoreTest, NextTagNumberNeverHandsOutAStoredNumber)
{
    storeTags(4, 6);
    struct Case {
        const char* what;
        std::optional<Bytes> counter;
        int32_t expected;
    };
    const Case cases[] = {
        {"counter missing", std::nullopt, 7},
        {"counter of 3 bytes", Bytes{9, 0, 0}, 7},
        {"counter behind the files", Bytes{5, 0, 0, 0}, 7},
        {"counter ahead of the files", Bytes{20, 0, 0, 0}, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(folder() / "nexttag.num");
        if (c.counter)
            write("nexttag.num", *c.counter);
        EXPECT_EQ(TagStore::nextTagNumber(), c.expected);
        EXPECT_EQ(read("nexttag.num"), (Bytes{uint8_t(c.expected + 1), 0, 0, 0}));
    }
}

TEST_F(TagStoreTest, UnwritableCounterStillGivesFreshNumbers)
{
    write("nexttag.num", {2, 0, 0, 0});
    int32_t first = [] {
        FileSizeLimit full(3);
        return TagStore::nextTagNumber();
    }();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(read("nexttag.num"), (Bytes{2, 0, 0, 0})) << "the old counter stays whole";

    // The saved tag makes the stale counter's number taken.
    Tag tag;
    tag.number = first;
    tag.save();
    EXPECT_EQ(TagStore::nextTagNumber(), 3);
}

TEST_F(TagStoreTest, FailedSaveLeavesTheOldFile)
{
    write("5.dat", Bytes(11, 0));
    Tag tag;
    tag.number = 5;
    tag.album = u"new";
    {
        FileSizeLimit full(12);
        tag.save();
    }
    EXPECT_EQ(read("5.dat"), Bytes(11, 0));
    EXPECT_EQ(names(), std::vector<std::string>{"5.dat"});
}

TEST_F(TagStoreTest, SaveTrimsTheStoreToTen)
{
    struct Case {
        const char* what;
        int32_t from, to, saved;
        std::vector<int32_t> gone;
    };
    const Case cases[] = {
        {"ten stored, the eleventh saved", 3, 12, 13, {3}},
        {"nine stored", 3, 11, 12, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder());
        std::filesystem::create_directories(folder());
        storeTags(c.from, c.to);
        Tag tag;
        tag.number = c.saved;
        tag.save();
        EXPECT_EQ(TagStore::countTagFiles(), std::min<uint32_t>(c.saved - c.from + 1, TAG_LIMIT));
        for (int32_t n : c.gone) {
            EXPECT_FALSE(exists(std::to_string(n) + ".dat"));
            EXPECT_FALSE(exists(std::to_string(n) + ".jpg"));
        }
        EXPECT_TRUE(exists(std::to_string(c.saved) + ".dat"));
    }
}

TEST_F(TagStoreTest, TrimEndsWhenOnlyUnnumberedFilesAreLeft)
{
    for (int i = 0; i < 12; ++i)
        write("notes" + std::to_string(i) + ".dat", {});
    Tag tag;
    tag.number = 1;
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
    write("4.jpg", {}); // a picture without its .dat is no tag
    TagStore::deleteOldestTag();
    EXPECT_EQ(names(), (std::vector<std::string>{"-3.dat", "12.dat", "4.jpg", "notes.dat"}));

    TagStore::deleteTagFiles(12);
    TagStore::deleteTagFiles(99); // nothing there: no error
    EXPECT_EQ(names(), (std::vector<std::string>{"-3.dat", "4.jpg", "notes.dat"}));
    EXPECT_EQ(TagStore::countTagFiles(), 2u);
}

TEST(TagNumberTest, ParsesLikePercentD)
{
    const std::pair<std::u16string, int32_t> cases[] = {
        {u"12.dat", 12},  {u"007.dat", 7},     {u"abc.dat", -1},   {u"-3.dat", -3},
        {u" 4.dat", 4},   {u"+8.dat", 8},      {u"-.dat", -1},     {u"", -1},
        {u"12abc.dat", 12}, {u"99999999999.dat", 2147483647},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(TagStore::parseTagNumber(name), expected) << std::string(name.begin(), name.end());
    EXPECT_EQ(TagStore::datPath(-3), u"\\Application Data\\Harklet\\-3.dat");
    EXPECT_EQ(TagStore::jpgPath(12), u"\\Application Data\\Harklet\\12.jpg");
}

TEST_F(TagStoreTest, LoadReadsBackWhatSaveWrote)
{
    Tag saved;
    saved.number = 12;
    saved.album = u"Alb\u00fcm";
    saved.artist = u"Some Band";
    saved.trackTitle = u"Song";
    saved.wallpaperUrl = "http://w";
    saved.ringerUrl = "null";
    saved.smsMessage = "Listen to this";
    saved.recommendUrl = "";
    saved.fullSongUrl = "http://f";
    saved.albumArtUrl = "http://a";
    uint64_t before = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count() / 100) +
                      11644473600ull * 10000000ull;
    saved.save();

    Tag loaded;
    loaded.albumArtUrl = "left over";
    ASSERT_TRUE(loaded.load(u"12.dat"));
    EXPECT_EQ(loaded.number, 12);
    EXPECT_EQ(loaded.album, saved.album);
    EXPECT_EQ(loaded.artist, saved.artist);
    EXPECT_EQ(loaded.trackTitle, saved.trackTitle);
    EXPECT_EQ(loaded.wallpaperUrl, saved.wallpaperUrl);
    EXPECT_EQ(loaded.ringerUrl, saved.ringerUrl);
    EXPECT_EQ(loaded.smsMessage, saved.smsMessage);
    EXPECT_EQ(loaded.recommendUrl, saved.recommendUrl);
    EXPECT_EQ(loaded.fullSongUrl, saved.fullSongUrl);
    EXPECT_EQ(loaded.albumArtUrl, "");
    EXPECT_EQ(loaded.albumArt, nullptr);

    // The file time of the file itself, taken around the save (file systems
    // keep times a little coarser than the clock).
    auto fileTimeNow = [] {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100) +
               11644473600ull * 10000000ull;
    };
    EXPECT_GT(loaded.created, before - 20000000ull);
    EXPECT_LT(loaded.created, fileTimeNow() + 20000000ull);
}

TEST_F(TagStoreTest, LoadRefusesDamagedFilesWithoutReadingPastThem)
{
    Bytes full = {0x41, 0, 0, 0, 0x42, 0, 0, 0, 0x43, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes longText(TAG_FILE_READ_LIMIT + 10, 'x');
    for (size_t i = 0; i < 6; ++i)
        longText[i] = 0;
    longText.push_back(0);
    struct Case {
        const char* what;
        Bytes bytes;
        bool loads;
    };
    const Case cases[] = {
        {"complete", full, true},
        {"last terminator missing", Bytes(full.begin(), full.end() - 1), false},
        {"cut inside a wide unit", Bytes(full.begin(), full.begin() + 5), false},
        {"empty", {}, false},
        {"a text ending behind the first 4096 bytes", longText, false},
        {"bytes behind the eighth text", [&] { Bytes b = full; b.push_back('z'); return b; }(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("9.dat", c.bytes);
        Tag tag;
        tag.artist = u"kept";
        EXPECT_EQ(tag.load(u"9.dat"), c.loads);
        EXPECT_EQ(tag.number, 9);
        EXPECT_EQ(tag.artist, c.loads ? u"B" : u"kept");
    }
    Tag missing;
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
    tag.release();
    EXPECT_TRUE(tag.album.empty());
}

} // namespace
} // namespace harklet
