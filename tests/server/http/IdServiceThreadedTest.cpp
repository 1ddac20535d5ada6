// The HTTP service on a loopback port over a small real index: the client's
// upload answered with the song and working links, bad uploads refused with
// a status the client shows as "try again", every route selecting files by
// numeric id only, and one log line per request.
#include "server/http/IdService.h"

#include "server/catalogue/CoverImage.h"
#include "server/ingest/Indexer.h"
#include "tests/server/support/ScratchFolder.h"
#include "tests/server/support/SyntheticMusic.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sndfile.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a shared library built without ThreadSanitizer: its
// locks are invisible, so accesses it orders itself look like races.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif

namespace harklet::server {
namespace {

// Posts synthetic recordings to a real service on a loopback port and follows the links in its
// answers. In most tests slice cuts an excerpt from a known track, testing::clientUpload packs it,
// upload posts it, field picks elements out of the reply and pathOf turns absolute links into
// paths for the same client. The fixture shares one index between its tests; the tests that tamper
// with files or need no index build their own folder and service. The order is the same
// throughout: the IndexFolder that wrote the index goes out of scope before a service is made,
// bind comes before run, and stop before join.
constexpr int RATE = 8000;

// Returns the text between the first opening tag and the first closing tag, without unescaping it.
// For "<ARTIST>Band</ARTIST>" a is 0, the opening tag is 8 long and b is 12, so 12 - 0 - 8 = 4
// characters are taken. A missing or reversed pair gives "(absent)", which keeps it apart from an
// element that is there but empty.
std::string field(const std::string& body, const std::string& name)
{
    std::string open = "<" + name + ">", close = "</" + name + ">";
    size_t a = body.find(open), b = body.find(close);
    if (a == std::string::npos || b == std::string::npos || b < a)
        return "(absent)";
    return body.substr(a + open.size(), b - a - open.size());
}

// The path part of an absolute link of this server.
std::string pathOf(const std::string& link, const std::string& base)
{
    // rfind with position 0 can only match at the very start, so this is a prefix test. It does
    // not stop the function: a link shorter than base then makes substr throw std::out_of_range.
    EXPECT_EQ(link.rfind(base, 0), 0u) << link;
    return link.substr(base.size());
}

// Copies by iterator, so zero bytes in a recording are kept; building from a char pointer alone
// would cut it at the first one.
std::string asString(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Gives each test a fresh service, client and log over an index that is built once for the suite.
// The tests must leave the shared folder's music and index as they are, since later tests match
// against them.
class IdServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Two 40 s tracks by the same artist on different albums, so that each can be recommended
        // for the other. The first title holds characters that are special in markup, and only the
        // first folder has a cover.
        folder = new test::ScratchFolder;
        one = testing::syntheticMusic(1, 40, RATE);
        two = testing::syntheticMusic(2, 40, RATE);
        test::writeSoundFile(*folder / "music/one/a.flac", one, RATE, {"Song <A> & B", "Band", "First"});
        test::writeSoundFile(*folder / "music/two/b.flac", two, RATE, {"Other", "Band", "Second"});
        Picture cover{300, 300, std::vector<uint8_t>(300 * 300 * 3, 200)};
        folder->write("music/one/cover.jpg", CoverImage::encodeJpeg(cover));
        // The writing handle is local, so it is closed when this function returns, before the
        // first SetUp opens a service on the same folder.
        IndexFolder index(IndexLocation::resolve(*folder / "index"), FingerprintParams{}, StoreAccess::READ_WRITE);
        IndexerOptions options;
        options.progress = ProgressDisplay::NEVER;
        Indexer(index, FingerprintParams{}, options).run({*folder / "music"});
    }
    static void TearDownTestSuite() { delete folder; }

    void SetUp() override
    {
        ServiceOptions options;
        // Port 0 lets the system pick a free port, so runs side by side do not collide. The real
        // number exists only after bind, which is why publicUrl and port are read further down.
        options.port = 0;
        service = std::make_unique<IdService>(options, IndexLocation::resolve(*folder / "index"), FingerprintParams{},
                                              [this](const std::string& line) {
                                                  std::lock_guard lock(logMutex);
                                                  log.push_back(line);
                                                  logged.notify_all();
                                              });
        std::string error;
        ASSERT_TRUE(service->bind(error)) << error;
        runner = std::thread([this] { service->run(); });
        base = service->publicUrl();
        client = std::make_unique<httplib::Client>("127.0.0.1", service->port());
    }

    void TearDown() override
    {
        // stop makes run return so that join can finish. The join must come before the fixture is
        // destroyed, because destroying a joinable std::thread ends the process.
        service->stop();
        runner.join();
    }

    // Posts a body as the client does, with an empty content type. The owner goes into the query
    // string and comes back in the log line, where the first test looks for the default 2422.
    httplib::Result upload(const std::string& body, const std::string& owner = "2422")
    {
        return client->Post((std::string(ID_PATH) + "?id=1017&ownerIdentifier=" + owner).c_str(), body, "");
    }

    // A request's line is written after its answer has gone out, so the
    // last ones may still be on their way: wait for them, boundedly.
    std::vector<std::string> logLines(size_t atLeast)
    {
        std::unique_lock lock(logMutex);
        // The predicate is checked under the lock, so a line that arrived before the call is not
        // missed. On timeout the shorter log is returned and the caller's count check fails
        // instead of the test hanging.
        logged.wait_for(lock, std::chrono::seconds(10), [&] { return log.size() >= atLeast; });
        return log;
    }

    // Cuts an excerpt given in seconds: slice(one, 10, 11) takes samples 80000 up to 168000, which
    // is 88000 samples. There is no bounds check, so from + seconds must not pass the end of the
    // track, 40 s for the shared ones.
    static std::vector<float> slice(const std::vector<float>& s, double from, double seconds)
    {
        return {s.begin() + static_cast<long>(from * RATE), s.begin() + static_cast<long>((from + seconds) * RATE)};
    }

    // Static because gtest makes a new fixture object for each test, while the index is built
    // once. SetUpTestSuite allocates the folder and TearDownTestSuite deletes it.
    static test::ScratchFolder* folder;
    static std::vector<float> one, two;
    std::unique_ptr<IdService> service;
    std::thread runner;
    std::string base;
    std::unique_ptr<httplib::Client> client;
    // Guards log, which the service appends to and the test thread reads; logged is signalled
    // after each append.
    std::mutex logMutex;
    std::condition_variable logged;
    std::vector<std::string> log;
};

test::ScratchFolder* IdServiceTest::folder = nullptr;
std::vector<float> IdServiceTest::one, IdServiceTest::two;

TEST_F(IdServiceTest, ClientUploadIsAnsweredWithTheSongAndLinksThatWork)
{
    auto res = upload(asString(testing::clientUpload(slice(one, 10, 11))));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string& body = res->body;
    EXPECT_EQ(body[0], '\0');
    // The angle brackets of the title come back as the single quotation marks U+2039 and U+203A,
    // while the ampersand stays as it is. The literal is split because a hex escape takes every
    // hex digit that follows: unsplit, the A would be read as part of \xB9.
    EXPECT_EQ(field(body, "TRACK_TITLE"), "Song \xE2\x80\xB9"
                                          "A\xE2\x80\xBA & B");
    EXPECT_EQ(field(body, "ARTIST"), "Band");
    EXPECT_EQ(field(body, "ALBUM"), "First");
    // The excerpt was cut at 10 s, so the reported offset must be 10000 ms, give or take 100 ms.
    EXPECT_NEAR(std::stod(field(body, "OFFSET_MS")), 10000, 100);
    EXPECT_NE(field(body, "SMS_MESSAGE").find("Band"), std::string::npos);
    EXPECT_TRUE(field(body, "SMS_MESSAGE").ends_with(" " + field(body, "FULL_SONG"))) << "the song page's address";

    auto art = client->Get(pathOf(field(body, "ALBUM_ART"), base).c_str());
    ASSERT_TRUE(art);
    EXPECT_EQ(art->status, 200);
    EXPECT_EQ(art->get_header_value("Content-Type"), "image/jpeg");
    auto picture = CoverImage::decode({reinterpret_cast<const uint8_t*>(art->body.data()), art->body.size()});
    ASSERT_TRUE(picture);
    // The cover was stored at 300 by 300, so this size shows that the service scales it for the
    // link; the wallpaper below is made from the same square picture.
    EXPECT_EQ(picture->width, 88);
    EXPECT_EQ(picture->height, 88);

    auto wall = client->Get(pathOf(field(body, "WALLPAPER"), base).c_str());
    ASSERT_TRUE(wall);
    auto wallPicture = CoverImage::decode({reinterpret_cast<const uint8_t*>(wall->body.data()), wall->body.size()});
    ASSERT_TRUE(wallPicture);
    EXPECT_EQ(wallPicture->width, 240);
    EXPECT_EQ(wallPicture->height, 320);

    auto song = client->Get(pathOf(field(body, "FULL_SONG"), base).c_str());
    ASSERT_TRUE(song);
    EXPECT_EQ(song->status, 200);
    EXPECT_NE(song->body.find("Song &lt;A&gt; &amp; B"), std::string::npos); // escaped, never raw
    EXPECT_EQ(song->body.find("<A>"), std::string::npos);
    std::string id = field(body, "TRACK_ID");
    EXPECT_NE(song->body.find("/audio/" + id), std::string::npos);

    auto recommend = client->Get(pathOf(field(body, "RECOMMEND"), base).c_str());
    ASSERT_TRUE(recommend);
    EXPECT_NE(recommend->body.find(">Other</a>"), std::string::npos); // same artist, other album

    // One line per request: the upload and the four links.
    auto lines = logLines(5);
    // An exact count, so a request logged twice by then fails as well as one not logged at all.
    ASSERT_EQ(lines.size(), 5u);
    // The space straight after the path means that a query string in the logged path would fail
    // this check.
    EXPECT_NE(lines[0].find(" POST /servlet/TarvikId owner=2422 result=match track=" + id + " score="),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" ms="), std::string::npos);
}

TEST_F(IdServiceTest, RingtoneIsThirtySecondsOfOggFromTheMatchedPoint)
{
    // Cut from the second track at 20 s, so the ringtone link must carry a match in the middle of
    // a 40 s file. Thirty seconds fit only if the excerpt starts at about 10 s or earlier.
    auto res = upload(asString(testing::clientUpload(slice(two, 20, 11))));
    ASSERT_TRUE(res);
    std::string ringer = field(res->body, "RINGER");
    auto ogg = client->Get(pathOf(ringer, base).c_str());
    ASSERT_TRUE(ogg);
    ASSERT_EQ(ogg->status, 200);
    EXPECT_EQ(ogg->get_header_value("Content-Type"), "audio/ogg");
    std::string file = *folder / "ringer.ogg";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before sf_open reads it.
    std::ofstream(file, std::ios::binary) << ogg->body;
    // Zeroed because libsndfile expects the format field to be 0 when it opens an ordinary file
    // for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_VORBIS);
    // From 20 s a 40 s track has 20 s left: the excerpt starts earlier to last 30 s.
    EXPECT_NEAR(static_cast<double>(info.frames) / info.samplerate, 30.0, 0.1);
    sf_close(f);
}

TEST_F(IdServiceTest, BadUploadsAreRefusedAndSilenceIsNoMatch)
{
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    std::vector<uint8_t> image = testing::clientUpload(slice(one, 0, 11));
    // The 400 rows fail as recordings: junk, nothing, and the first 4096 bytes of a good upload.
    // The 10 MiB row is refused for its size alone. Silence and noise are well-formed recordings
    // of 88000 samples, 11 s at 8000 Hz, so they are answered with 200 and an empty result rather
    // than an error.
    for (const Case& c : {Case{"junk", "not a recording", 400}, Case{"empty", "", 400},
                          Case{"header only", asString(image).substr(0, 4096), 400},
                          Case{"over 256 KiB", std::string(10 * 1024 * 1024, 'x'), 413},
                          Case{"silence", asString(testing::clientUpload(std::vector<float>(88000, 0.0f))), 200},
                          Case{"noise", asString(testing::clientUpload(testing::noise(88000, 0.1f, 7))), 200}}) {
        auto res = upload(c.body);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(res->body, std::string(4, '\0')) << c.name; // no element: no match
        }
    }
    // The connection and the service stay usable.
    auto res = upload(asString(image));
    ASSERT_TRUE(res);
    EXPECT_EQ(field(res->body, "ARTIST"), "Band");
}

TEST_F(IdServiceTest, OnlyNumericIdsOfKnownTracksReachFiles)
{
    // These cover ids of no track, ids that are not numbers, plain and percent-encoded climbs out
    // of the folder, a ringtone offset that is not a number, and names of real files. 4294967296
    // is 2 to the power 32: cut to 32 bits it would become 0, so it must be refused as too large
    // and not wrapped.
    for (const char* path :
         {"/art/99.jpg", "/art/0.jpg", "/art/x.jpg", "/art/../../etc/passwd", "/song/4294967296", "/audio/%2e%2e%2fetc",
          "/ringer/1/abc.ogg", "/wallpaper/99.jpg", "/recommend/-1", "/index/catalogue.sqlite", "/etc/passwd"}) {
        auto res = client->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }
    auto page = client->Get("/");
    ASSERT_TRUE(page);
    // Both tracks are still counted after the refusals, so the 404s above do not come from an
    // empty index.
    EXPECT_NE(page->body.find("2 tracks"), std::string::npos) << page->body;
}

TEST_F(IdServiceTest, AudioIsTheWholeFileWithRanges)
{
    auto res = upload(asString(testing::clientUpload(slice(two, 5, 11))));
    ASSERT_TRUE(res);
    std::string id = field(res->body, "TRACK_ID");
    std::ifstream in(*folder / "music/two/b.flac", std::ios::binary);
    // The bytes on disk are the reference: whole answers must equal them, and the ranges below are
    // cut from them.
    std::string file((std::istreambuf_iterator<char>(in)), {});
    const std::string size = std::to_string(file.size());
    struct Case {
        const char* range;
        int status;
        std::string body;
        std::string contentRange;
    };
    // Range ends are inclusive, so bytes=100-199 is 100 bytes. With a file of 5000 bytes,
    // bytes=-100 would give 4900-4999/5000, and an end past the file is cut to 4999. A start past
    // the end, or a suffix of zero bytes, selects nothing and gets 416 with only the size in
    // Content-Range.
    for (const Case& c : {
             Case{"", 200, file, ""},
             Case{"bytes=100-199", 206, file.substr(100, 100), "bytes 100-199/" + size},
             Case{"bytes=-100", 206, file.substr(file.size() - 100),
                  "bytes " + std::to_string(file.size() - 100) + "-" + std::to_string(file.size() - 1) + "/" + size},
             Case{"bytes=100-99999999999", 206, file.substr(100),
                  "bytes 100-" + std::to_string(file.size() - 1) + "/" + size},
             // Several ranges are answered with the whole file, as HTTP allows.
             Case{"bytes=0-1,5-6", 200, file, ""},
             Case{"bytes=9999999999-", 416, "", "bytes */" + size},
             Case{"bytes=-0", 416, "", "bytes */" + size},
         }) {
        httplib::Headers headers;
        // The empty row sends no Range header at all, which is not the same as sending an empty
        // one.
        if (*c.range)
            headers.emplace("Range", c.range);
        auto got = client->Get(("/audio/" + id).c_str(), headers);
        ASSERT_TRUE(got) << c.range;
        EXPECT_EQ(got->status, c.status) << c.range;
        // get_header_value gives an empty string for a header that is not there, so the 200 rows
        // also check that no Content-Range is sent.
        EXPECT_EQ(got->get_header_value("Content-Range"), c.contentRange) << c.range;
        if (c.status != 416) {
            EXPECT_EQ(got->get_header_value("Content-Type"), "audio/flac");
            EXPECT_EQ(got->body, c.body) << c.range;
        }
    }
}

TEST_F(IdServiceTest, FormTypedUploadIsReadAsTheRecordingAndAnUnusableIndexIsTryAgain)
{
    // curl's default type for a posted body: the body is still the recording.
    std::string image = asString(testing::clientUpload(slice(one, 10, 11)));
    auto res = client->Post((std::string(ID_PATH) + "?id=1017&ownerIdentifier=1").c_str(), image,
                            "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(field(res->body, "ARTIST"), "Band");

    // The same index read with other fingerprint parameters cannot be used:
    // "try again", never a confident "no match".
    FingerprintParams other;
    // Changing one parameter is enough to make the stored index unusable for this service. bind
    // still succeeds; the mismatch shows only in the 503 for an upload.
    other.hop *= 2;
    ServiceOptions options;
    options.port = 0;
    IdService mismatched(options, IndexLocation::resolve(*folder / "index"), other, [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(mismatched.bind(error)) << error;
    std::thread running([&] { mismatched.run(); });
    httplib::Client second("127.0.0.1", mismatched.port());
    // The same bytes matched a moment ago on the fixture's service, so only the changed parameter
    // can explain a different answer.
    auto refused = second.Post((std::string(ID_PATH) + "?id=1017&ownerIdentifier=1").c_str(), image, "");
    // Stopped and joined before the assertions, because a failing ASSERT returns at once and would
    // destroy a thread that is still joinable.
    mismatched.stop();
    running.join();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
}

// A track's file replaced after indexing is never served: not through a
// link, not edited, not from a folder swapped for a link to a copy.
TEST(IdServiceFiles, OnlyTheIndexedFileIsServed)
{
    // A folder and service of its own, since the steps below replace and delete music that the
    // fixture's tests share.
    test::ScratchFolder folder;
    std::vector<float> music = testing::syntheticMusic(3, 20, RATE);
    const std::string track = folder / "music/album/victory.flac";
    test::writeSoundFile(track, music, RATE, {"Victory", "Band", "Album"});
    folder.write("secret.txt", "not for the network\n");
    folder.write("music/album/cover.jpg", CoverImage::encodeJpeg({64, 64, std::vector<uint8_t>(64 * 64 * 3, 200)}));
    folder.write("private.jpg", CoverImage::encodeJpeg({64, 64, std::vector<uint8_t>(64 * 64 * 3, 0)}));
    {
        IndexFolder index(IndexLocation::resolve(folder / "index"), FingerprintParams{}, StoreAccess::READ_WRITE);
        IndexerOptions options;
        options.progress = ProgressDisplay::NEVER;
        Indexer(index, FingerprintParams{}, options).run({folder / "music"});
    }
    namespace fs = std::filesystem;
    const fs::path original = folder / "original.flac";
    fs::copy_file(track, original);
    // copy_file does not carry the modification time over, so it is copied by hand. Without it the
    // restored track would differ from the indexed one in its time, and the last check could not
    // expect it to be served.
    fs::last_write_time(original, fs::last_write_time(track));

    ServiceOptions options;
    options.port = 0;
    IdService service(options, IndexLocation::resolve(folder / "index"), FingerprintParams{},
                      [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(service.bind(error)) << error;
    std::thread runner([&] { service.run(); });
    httplib::Client client("127.0.0.1", service.port());
    // The only track has id 1 and is served while untouched, so a 404 later on is caused by the
    // tampering.
    ASSERT_EQ(client.Get("/audio/1")->status, 200);

    // A cover beside the track turned into a link to another picture: the
    // wallpaper comes from the stored copy of the indexed one (grey, not black).
    fs::remove(folder / "music/album/cover.jpg");
    fs::create_symlink(folder / "private.jpg", folder / "music/album/cover.jpg");
    auto wall = client.Get("/wallpaper/1.jpg");
    ASSERT_TRUE(wall);
    ASSERT_EQ(wall->status, 200);
    auto picture = CoverImage::decode({reinterpret_cast<const uint8_t*>(wall->body.data()), wall->body.size()});
    ASSERT_TRUE(picture);
    // Samples a value from the middle of the pixel data. The indexed cover is 200 throughout and
    // the swapped one 0, so a margin of 20 absorbs JPEG loss and still tells them apart.
    EXPECT_NEAR(picture->rgb[picture->rgb.size() / 2], 200, 20);

    // Puts the track back as it was indexed, with the same bytes and time. The folder must go
    // first, because copy_file fails if the target exists. When the folder is a symbolic link,
    // remove_all removes the link and does not follow it. The cover is not put back, as nothing
    // after this asks for it.
    auto restore = [&] {
        fs::remove_all(folder / "music/album");
        fs::create_directories(folder / "music/album");
        fs::copy_file(original, track);
        fs::last_write_time(track, fs::last_write_time(original));
    };
    struct Case {
        const char* name;
        std::function<void()> tamper;
    };
    // Each case changes the disk while the service runs, asks for the whole file and for a
    // ringtone made from it, then restores. The third case is the hardest to notice: the copy has
    // the same bytes and time as the original, and the restored track is a new file too, yet that
    // one is served. What sets the case apart is the link in the path.
    for (const Case& c : {
             Case{"a link to another file",
                  [&] {
                      fs::remove(track);
                      fs::create_symlink(folder / "secret.txt", track);
                  }},
             Case{"edited", [&] { std::ofstream(track, std::ios::app) << "x"; }},
             Case{"its folder a link to a copy",
                  [&] {
                      fs::create_directories(folder / "elsewhere");
                      fs::copy_file(original, folder / "elsewhere/victory.flac");
                      fs::last_write_time(folder / "elsewhere/victory.flac", fs::last_write_time(original));
                      fs::remove_all(folder / "music/album");
                      fs::create_directory_symlink(folder / "elsewhere", folder / "music/album");
                  }},
         }) {
        c.tamper();
        for (const char* path : {"/audio/1", "/ringer/1/0.ogg"}) {
            auto res = client.Get(path);
            ASSERT_TRUE(res) << c.name;
            EXPECT_EQ(res->status, 404) << c.name << " " << path;
            // Checked as well as the status, so a refusal that still carried the linked file's
            // text would fail.
            EXPECT_EQ(res->body.find("not for the network"), std::string::npos);
        }
        fs::remove_all(folder / "elsewhere");
        restore();
    }
    EXPECT_EQ(client.Get("/ringer/1/0.ogg")->status, 200); // restored as indexed: served again
    service.stop();
    runner.join();
}

TEST(IdServiceWithoutIndex, AnswersNoMatchAndSaysHowToAddMusic)
{
    test::ScratchFolder folder;
    ServiceOptions options;
    options.port = 0;
    // The folder does not exist, yet bind must succeed and uploads must get the ordinary no-match
    // answer. This differs from an index that is there but unusable, which gives 503.
    IdService service(options, IndexLocation::resolve(folder / "nothing"), FingerprintParams{},
                      [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(service.bind(error)) << error;
    // The / operator binds tighter than +, so the folder's path is joined first and then placed
    // inside the command.
    EXPECT_NE(service.describeIndex().find("harklet-server index --store " + folder / "nothing" + " DIR"),
              std::string::npos)
        << service.describeIndex();
    std::thread runner([&] { service.run(); });
    httplib::Client client("127.0.0.1", service.port());
    auto res = client.Post("/servlet/TarvikId?id=1017&ownerIdentifier=1",
                           asString(testing::clientUpload(testing::syntheticMusic(1, 11))), "");
    // The answer is already held in res, so the service can be shut down before an ASSERT has the
    // chance to return early.
    service.stop();
    runner.join();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::string(4, '\0'));
}

} // namespace
} // namespace harklet::server
