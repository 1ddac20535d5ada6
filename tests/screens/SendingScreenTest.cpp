// The sending screen in a running program against a stand-in server on the
// loopback address: the request byte for byte, the reply turned into stored
// files and the result screen, failures, the time-out and cancels on the
// virtual clock, and the end of the run during an upload.
#include "tests/screens/ScreenCheck.h"
#include "tests/screens/SendingStandInServer.h"

#include "app/Application.h"
#include "audio/AudioRecorder.h"
#include "platform/messages/MessageLoop.h"
#include "screens/ResultScreen.h"
#include "screens/SendingScreen.h"
#include "tests/net/LoopbackServer.h"
#include "tests/support/TestCaptureSource.h"
#include "ui/App.h"
#include "ui/Screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace harklet::test {
namespace {

using namespace platform;
using Reply = SendingStandInServer::Reply;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t SAMPLE_BYTE = 0x10;

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string albumArt() { return readFile(HARKLET_RESULT_ART); }

std::string settingsFor(const std::string& server, const std::string& ownerId = "", const std::string& more = "")
{
    std::string text = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n\"idServerUrl\"=\"" + server + "\"\n";
    if (!ownerId.empty())
        text += "\"ownerID\"=\"" + ownerId + "\"\n";
    return text + more;
}

// A started program that identifies with the given server, on a microphone the
// test fills at once.
struct Identification {
    std::unique_ptr<SendingStandInServer> server;
    TestApp t;
    TestCaptureSource* source;

    explicit Identification(Reply reply, const std::string& ownerId = "", const std::string& moreSettings = "")
        : server(std::make_unique<SendingStandInServer>(reply, albumArt())),
          t({.settings = settingsFor(server->url("/servlet/TarvikId"), ownerId, moreSettings)})
    {
        auto capture = std::make_unique<TestCaptureSource>();
        source = capture.get();
        setCaptureSource(std::move(capture));
        skipSplash(t);
    }
    // A program whose server address is given as is.
    explicit Identification(const std::string& serverUrl) : t({.settings = settingsFor(serverUrl)})
    {
        auto capture = std::make_unique<TestCaptureSource>();
        source = capture.get();
        setCaptureSource(std::move(capture));
        skipSplash(t);
    }
    ~Identification() { setCaptureSource(nullptr); }

    // "ID song!" on the main menu, the countdown and a full recording.
    void recordAndSend()
    {
        t.pressKey(VK_RETURN);
        ASSERT_EQ(app.currentScreen, LISTENING_SCREEN);
        t.advance(3000);
        ASSERT_TRUE(t.session().runUntil([&] { return source->running(); }));
        source->hear(RECORDING_BYTES, SAMPLE_BYTE);
        t.runUntilIdle();
        // The worker runs in real time: an upload that fails at once may already
        // have led on to the message screen, a quick reply to the result screen.
        ASSERT_THAT(app.currentScreen, ::testing::AnyOf(SENDING_SCREEN, SEND_FAILED_SCREEN, RESULT_SCREEN));
    }
    // Waits in real time for the worker's notices until the screen is current.
    bool reaches(ScreenId id)
    {
        return t.session().runUntil([id] { return app.currentScreen == id; });
    }

    std::filesystem::path data() const { return t.dataFolder() / "data"; }
    std::vector<std::string> tagFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(data()))
            if (entry.path().extension() == ".dat" || entry.path().extension() == ".jpg")
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    const TagPointer& shownTag() const { return static_cast<ResultScreen&>(*app.screens[RESULT_SCREEN]).currentTag(); }
};

std::string wide(std::u16string_view text)
{
    std::string bytes;
    for (char16_t c : text) {
        bytes += char(c & 0xFF);
        bytes += char(c >> 8);
    }
    return bytes + std::string(2, '\0');
}

TEST(SendingScreen, SongIsUploadedStoredAndShown)
{
    Identification id(Reply::SONG);
    id.recordAndSend();
    ASSERT_TRUE(id.reaches(RESULT_SCREEN));

    std::vector<SendingStandInServer::Request> requests = id.server->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& upload = requests[0];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.target, "/servlet/TarvikId?id=1017&ownerIdentifier=2422");
    using Field = std::pair<const std::string, std::string>;
    EXPECT_THAT(upload.headers,
                ::testing::UnorderedElementsAre(Field("Host", "127.0.0.1:" + std::to_string(id.server->port())),
                                                Field("User-Agent", "WindowsMobile-Harklet-0.9"),
                                                Field("Accept", "application/octet-stream, text/plain, text/html"),
                                                Field("Content-Length", "180096")));
    const auto& header = wavHeaderTemplate();
    ASSERT_EQ(upload.body.size(), 180096u);
    EXPECT_EQ(upload.body.substr(0, 4096), std::string(header.begin(), header.end()));
    EXPECT_EQ(upload.body.substr(4096), std::string(176000, char(SAMPLE_BYTE)));

    const auto& art = requests[1];
    EXPECT_EQ(art.method, "GET");
    EXPECT_EQ(art.target, "/art.jpg");
    EXPECT_EQ(art.headers.find("Accept")->second, "application/octet-stream, text/plain, text/html, image/jpeg");

    // The first tag ever: number 0, its texts byte for byte, the picture as served.
    EXPECT_EQ(id.tagFiles(), (std::vector<std::string>{"0.dat", "0.jpg"}));
    EXPECT_EQ(readFile(id.data() / "0.dat"), wide(u"Blue Album") + wide(u"Some Band") + wide(u"First Song") + "null" +
                                                 '\0' + "http://127.0.0.1/ringtone?song=1" + '\0' +
                                                 "Listen: First Song" + '\0' + '\0' + "http://127.0.0.1/full?song=1" +
                                                 '\0');
    EXPECT_EQ(readFile(id.data() / "0.jpg"), albumArt());
    EXPECT_EQ(readFile(id.data() / "nexttag.num"), std::string("\x01\0\0\0", 4));

    ASSERT_NE(id.shownTag(), nullptr);
    EXPECT_EQ(id.shownTag()->artist, u"Some Band");
    EXPECT_EQ(id.shownTag()->albumArt, nullptr) << "the download's bytes are not kept past the save";
    // The shown picture is the one from 0.jpg (its red), not the placeholder.
    id.t.runUntilIdle();
    EXPECT_NEAR(int((id.t.pixel(40, 110) >> 16) & 0xFF), 200, 6);
}

TEST(SendingScreen, OwnerIdentifierFromTheSettingsIsSentEncoded)
{
    Identification id(Reply::NO_MATCH, "a b&c=d");
    id.recordAndSend();
    ASSERT_TRUE(id.reaches(RESULT_SCREEN));
    ASSERT_EQ(id.server->requests().size(), 1u);
    EXPECT_EQ(id.server->requests()[0].target, "/servlet/TarvikId?id=1017&ownerIdentifier=a%20b%26c%3Dd");
}

TEST(SendingScreen, RepliesWithoutAPictureOrASong)
{
    struct Case {
        const char* what;
        Reply reply;
        std::vector<std::string> files;
        bool tag;
    };
    const Case cases[] = {
        {"album art null: no download, no picture", Reply::SONG_NO_ART, {"0.dat"}, true},
        {"no element: nothing stored, no match", Reply::NO_MATCH, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Identification id(c.reply);
        id.recordAndSend();
        ASSERT_TRUE(id.reaches(RESULT_SCREEN));
        EXPECT_EQ(id.server->requests().size(), 1u);
        EXPECT_EQ(id.tagFiles(), c.files);
        EXPECT_EQ(id.shownTag() != nullptr, c.tag);
        // Either way the reply used up a tag number.
        EXPECT_EQ(readFile(id.data() / "nexttag.num"), std::string("\x01\0\0\0", 4));
    }
}

TEST(SendingScreen, FailedUploadsEndOnTheMessageScreen)
{
    struct Case {
        const char* what;
        std::optional<Reply> reply; // none: nothing listens
    };
    const Case cases[] = {{"status 500", Reply::ERROR_500}, {"no server", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Identification> id =
            c.reply ? std::make_unique<Identification>(*c.reply)
                    : std::make_unique<Identification>("http://127.0.0.1:" + std::to_string(closedPort()) +
                                                       "/servlet/TarvikId");
        id->recordAndSend();
        ASSERT_TRUE(id->reaches(SEND_FAILED_SCREEN));
        EXPECT_EQ(id->tagFiles(), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(id->data() / "nexttag.num")) << "no reply was parsed";
    }
}

TEST(SendingScreen, NoReplyWithinNinetySecondsIsAFailureOnce)
{
    // A kept recording would be sent again once the server answers, and named;
    // this is about the exchange that timed out alone.
    Identification id(Reply::SLOW, "", "\"keepFailedRecordings\"=dword:00000000\n");
    CountingMessageScreen& failed = countShowings(SEND_FAILED_SCREEN);
    id.recordAndSend();
    ASSERT_TRUE(id.server->waitForRequests(1));
    id.t.advance(89999);
    EXPECT_EQ(app.currentScreen, SENDING_SCREEN);
    EXPECT_EQ(failed.showings, 0);
    id.t.advance(1);
    EXPECT_EQ(app.currentScreen, SEND_FAILED_SCREEN);
    // The late reply, once let go, changes nothing: the message screen is not
    // shown a second time, and nothing is stored.
    id.server->release();
    id.t.advance(1000);
    id.t.session().runUntil([] { return false; }, 300);
    id.t.advance(100000);
    EXPECT_EQ(app.currentScreen, SEND_FAILED_SCREEN);
    EXPECT_EQ(failed.showings, 1);
    EXPECT_EQ(id.tagFiles(), std::vector<std::string>{});
}

TEST(SendingScreen, CancelReturnsAndALateReplyIsIgnored)
{
    struct Case {
        const char* what;
        UserInput input;
    };
    const Case cases[] = {
        {"back key", key(VK_ESCAPE)}, {"left soft key", key(VK_F1)}, {"tap on Cancel", tapAt(40, 290)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Identification id(Reply::SLOW);
        id.recordAndSend();
        ASSERT_TRUE(id.server->waitForRequests(1));
        give(id.t, {c.input});
        EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
        id.server->release();
        id.t.session().runUntil([] { return false; }, 300);
        id.t.advance(100000);
        EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
        EXPECT_EQ(id.tagFiles(), std::vector<std::string>{});
    }
}

TEST(SendingScreen, AbandonedShowingCannotReportIntoTheNext)
{
    // The first upload is held, then abandoned; the second is answered at once.
    Identification id(Reply::SLOW);
    id.recordAndSend();
    ASSERT_TRUE(id.server->waitForRequests(1));
    id.t.pressKey(VK_ESCAPE);
    // A stray notice, as an old worker's would be, reaches the new showing.
    id.recordAndSend();
    postMessage(app.mainWindow, WM_USER, 0, 0);
    id.t.runUntilIdle();
    EXPECT_EQ(app.currentScreen, SENDING_SCREEN) << "the notice belongs to no exchange of this showing";
    id.server->release();
    ASSERT_TRUE(id.reaches(RESULT_SCREEN));
    ASSERT_NE(id.shownTag(), nullptr);
    EXPECT_EQ(id.tagFiles(), (std::vector<std::string>{"0.dat", "0.jpg"}));
}

TEST(SendingScreen, AlbumArtThatTakesTooLongIsAnEmptyPicture)
{
    Identification id(Reply::SLOW_ART);
    id.recordAndSend();
    ASSERT_TRUE(id.t.session().runUntil([&] { return id.server->requests().size() == 2; }));
    id.t.runUntilIdle();
    EXPECT_EQ(app.currentScreen, SENDING_SCREEN) << "the window goes on while the picture downloads";
    id.t.advance(9999);
    EXPECT_EQ(app.currentScreen, SENDING_SCREEN);
    id.t.advance(1);
    EXPECT_EQ(app.currentScreen, RESULT_SCREEN);
    EXPECT_EQ(id.tagFiles(), (std::vector<std::string>{"0.dat", "0.jpg"}));
    EXPECT_EQ(std::filesystem::file_size(id.data() / "0.jpg"), 0u);
    // The placeholder stands in for the empty picture.
    id.t.runUntilIdle();
    ExpectedClient expected(240, 294);
    expected.place(127, 10, 85);
    EXPECT_TRUE(clientShows(id.t, expected, Rect{10, 85, 98, 174}));
}

TEST(SendingScreen, LeavingDuringTheAlbumArtStoresTheSongWithoutIt)
{
    struct Case {
        const char* what;
        UserInput input;
    };
    const Case cases[] = {{"back key", key(VK_ESCAPE)}, {"left soft key", key(VK_F1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Identification id(Reply::SLOW_ART);
        id.recordAndSend();
        ASSERT_TRUE(id.t.session().runUntil([&] { return id.server->requests().size() == 2; }));
        id.t.runUntilIdle();
        ASSERT_EQ(app.currentScreen, SENDING_SCREEN);
        give(id.t, {c.input});
        EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
        EXPECT_EQ(id.tagFiles(), (std::vector<std::string>{"0.dat", "0.jpg"}));
        EXPECT_EQ(std::filesystem::file_size(id.data() / "0.jpg"), 0u);
        EXPECT_EQ(readFile(id.data() / "0.dat"), wide(u"Blue Album") + wide(u"Some Band") + wide(u"First Song") +
                                                     "null" + '\0' + "http://127.0.0.1/ringtone?song=1" + '\0' +
                                                     "Listen: First Song" + '\0' + '\0' +
                                                     "http://127.0.0.1/full?song=1" + '\0');
        // The picture let go late, and the art's time limit, change nothing more.
        id.server->release();
        id.t.session().runUntil([] { return false; }, 300);
        id.t.advance(20000);
        EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
        EXPECT_EQ(std::filesystem::file_size(id.data() / "0.jpg"), 0u);
    }
}

TEST(SendingScreen, EndOfTheRunDuringTheAlbumArtStoresTheSongWithoutIt)
{
    Identification id(Reply::SLOW_ART);
    id.recordAndSend();
    ASSERT_TRUE(id.t.session().runUntil([&] { return id.server->requests().size() == 2; }));
    id.t.runUntilIdle();
    ASSERT_EQ(app.currentScreen, SENDING_SCREEN);
    exitApplication();
    id.t.runUntilIdle();
    EXPECT_EQ(id.tagFiles(), (std::vector<std::string>{"0.dat", "0.jpg"}));
    EXPECT_EQ(std::filesystem::file_size(id.data() / "0.jpg"), 0u);
    id.server->release();
}

TEST(SendingScreen, EndOfTheRunDuringAnUploadNeitherCrashesNorHangs)
{
    auto id = std::make_unique<Identification>(Reply::SLOW);
    id->recordAndSend();
    ASSERT_TRUE(id->server->waitForRequests(1));
    id.reset(); // ends the program, then the server lets its request go
}

TEST(SendingScreen, StripScrollsAndJumpsBackAtTick22)
{
    Identification id(Reply::SLOW);
    id.recordAndSend();
    auto& screen = static_cast<SendingScreen&>(*app.screens[SENDING_SCREEN]);
    ASSERT_EQ(screen.currentScrollOffset(), 0);
    ExpectedClient still(240, 294);
    for (int tick = 1; tick <= 22; ++tick) {
        id.t.advance(100);
        ASSERT_EQ(screen.currentScrollOffset(), tick == 22 ? 0 : 15 * tick) << tick;
    }
    // The whole screen at tick 22: no soft-key bar, two strip copies from x 0.
    id.t.runUntilIdle();
    ExpectedClient expected(240, 294);
    // Below the 40-pixel banner thirds of 84: caption centred in the first,
    // strip in the second; logo bottom right, Cancel 20 from the left.
    expected.place(113, -200, 0)
        .place(178, 120 - 93, 40 + 42 - 19)
        .place(122, 0, 40 + 84 + 42 - 31)
        .place(122, 317, 40 + 84 + 42 - 31)
        .place(175, 240 - 103, 294 - 23)
        .place(177, 20, 294 - 23);
    EXPECT_TRUE(clientShows(id.t, expected));
    id.t.advance(100);
    EXPECT_EQ(screen.currentScrollOffset(), 15) << "the offset is kept from showing to showing";
}

} // namespace
} // namespace harklet::test
