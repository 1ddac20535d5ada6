// Recordings kept after failed exchanges and sent again in the background,
// in a running program against the stand-in server: what is kept, the tag a
// later answer makes and its date, no match, the limit, damaged files, the
// end of the run during a send, and the line on the history screen.
#include "tests/screens/ScreenCheck.h"
#include "tests/screens/SendingStandInServer.h"

#include "app/Application.h"
#include "audio/AudioRecorder.h"
#include "id/PendingRecordings.h"
#include "id/PendingSender.h"
#include "screens/HistoryScreen.h"
#include "tags/Tag.h"
#include "tests/support/TestCaptureSource.h"
#include "ui/App.h"
#include "ui/Screen.h"

#include <gtest/gtest.h>

#include <fstream>

namespace harklet::test {
namespace {

using namespace platform;
using Reply = SendingStandInServer::Reply;
using Bytes = std::vector<uint8_t>;

// The same byte feeds the capture source in identify() and fills uploadImage(), so a recording
// made by the program can be compared byte for byte with the expected upload.
constexpr uint8_t SAMPLE_BYTE = 0x10;
// 7 March 2026, 12:00 UTC, as a file time: (1772884800 + 11644473600) * 10^7.
constexpr uint64_t MARCH_7_2026_NOON = 134173584000000000ull;
// An upper bound on real waiting, not a delay: the waits that use it return as soon as their
// condition holds.
constexpr int64_t PASS_MILLISECONDS = 60000;

// Reads in binary so that no byte is translated. A file that cannot be opened gives an empty
// string, so a missing file shows up as a mismatch with the expected content.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What an upload of a recording of SAMPLE_BYTE samples carries.
std::string uploadImage()
{
    // The body is the WAV header template followed by RECORDING_BYTES equal samples, the same
    // layout that PendingRecording::image holds.
    const auto& header = wavHeaderTemplate();
    return std::string(header.begin(), header.end()) + std::string(RECORDING_BYTES, char(SAMPLE_BYTE));
}

// A port where nothing listens: the one a stand-in server had.
uint16_t closedPort()
{
    // The port number is copied out before the local server is destroyed at the return. Nothing
    // reserves the port afterwards, which lets a test start a new server on it later.
    SendingStandInServer gone(Reply::SONG, "");
    return gone.port();
}

// The text in extra lands in the same registry section as the server address, so it has to consist
// of whole value lines, each with its own line end.
std::string settingsFor(uint16_t port, const std::string& extra = "")
{
    return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n\"idServerUrl\"=\"http://127.0.0.1:" + std::to_string(port) +
           "/servlet/TarvikId\"\n" + extra;
}

// A program whose data folder may hold waiting recordings before it starts.
struct Program {
    // Built with start = false, so a test can fill the data folder first; the program itself runs
    // only from start() on.
    TestApp t;
    // Not owned: the constructor hands the object to setCaptureSource(), and this pointer is kept
    // only to drive it. It must not be used once the destructor has replaced the source.
    TestCaptureSource* source = nullptr;

    explicit Program(const std::string& settings) : t({.settings = settings, .start = false})
    {
        auto capture = std::make_unique<TestCaptureSource>();
        // The raw pointer has to be taken before the move, which leaves capture empty.
        source = capture.get();
        setCaptureSource(std::move(capture));
    }
    // The destructor body runs before the member t is destroyed, so the capture source is taken
    // away while the TestApp still exists.
    ~Program() { setCaptureSource(nullptr); }

    std::filesystem::path data() const { return t.dataFolder() / "data"; }
    std::filesystem::path pending() const { return data() / "pending"; }

    // Writes a file in the form the program itself reads back, named by the recording time alone.
    // Two recordings with the same time would therefore share one file, and the second would
    // replace the first.
    void addPending(const PendingRecording& recording)
    {
        std::filesystem::create_directories(pending());
        std::ofstream out(pending() / PendingRecordings::fileName(recording.recorded), std::ios::binary);
        Bytes bytes = PendingRecordings::encode(recording);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // A missing folder gives an empty list, so a check for no files holds whether or not the
    // folder was ever created. The names are sorted because directory iteration has no defined
    // order.
    std::vector<std::string> files(const std::filesystem::path& folder) const
    {
        std::vector<std::string> names;
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> tagFiles() const
    {
        std::vector<std::string> names;
        // The data folder also holds the pending folder, the tag counter and pictures, so only
        // names ending in .dat count as stored tags.
        for (const auto& name : files(data()))
            if (name.ends_with(".dat"))
                names.push_back(name);
        return names;
    }

    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // stops at its own next fatal check. The same holds for identify() and backToMenu().
    void start()
    {
        ASSERT_TRUE(t.start());
        skipSplash(t);
    }
    // Waits in real time for the background pass to end.
    bool passEnds()
    {
        // This is also true when no pass is running, so it proves that something was sent only
        // together with a check of the requests or the files.
        return t.session().runUntil([] { return !app.pendingSender->busy(); }, PASS_MILLISECONDS);
    }
    // One identification from the main menu, to its result or failure screen.
    void identify()
    {
        // The main menu must be showing, since the key press is what opens the listening screen.
        // The samples are fed only once the source runs, and exactly RECORDING_BYTES of them
        // complete the recording. Either outcome ends the wait, so the caller has to check which
        // screen it got.
        t.pressKey(VK_RETURN);
        ASSERT_EQ(app.currentScreen, LISTENING_SCREEN);
        t.advance(3000);
        ASSERT_TRUE(t.session().runUntil([&] { return source->running(); }));
        source->hear(RECORDING_BYTES, SAMPLE_BYTE);
        t.runUntilIdle();
        ASSERT_TRUE(t.session().runUntil(
            [] { return app.currentScreen == RESULT_SCREEN || app.currentScreen == SEND_FAILED_SCREEN; },
            PASS_MILLISECONDS));
    }
    void backToMenu()
    {
        t.pressKey(VK_F1);
        t.runUntilIdle();
        ASSERT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
    }
};

// The default owner differs from the 2422 of the user's own uploads, so the request address tells
// the two apart. Its blank arrives percent-encoded, as owner%207.
PendingRecording recordingOf(uint64_t recorded, std::u16string owner = u"owner 7")
{
    std::string image = uploadImage();
    return {recorded, std::move(owner), Bytes(image.begin(), image.end())};
}

TEST(PendingRecordings, FileReadsBackOnlyWhenWhole)
{
    // The owner has a character outside ASCII and the image contains 0 and 255, so a reader that
    // stops at a zero byte or narrows the text would not give back equal fields.
    PendingRecording recording{MARCH_7_2026_NOON, u"a\u00e9b", {1, 2, 3, 0, 255}};
    Bytes whole = PendingRecordings::encode(recording);
    auto back = PendingRecordings::decode(whole);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->recorded, recording.recorded);
    EXPECT_EQ(back->ownerId, recording.ownerId);
    EXPECT_EQ(back->image, recording.image);

    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
    };
    // The offsets follow from the encoded layout, where 8 bytes come after the image. With the 5
    // image bytes 1, 2, 3, 0, 255, size - 10 is the fourth of them, the 0, which becomes 1.
    // Likewise size - 8 - 5 - 1 is the byte directly in front of the image, the last one of its
    // length.
    const Case cases[] = {
        {"empty", [](Bytes& b) { b.clear(); }},
        {"cut in the header", [](Bytes& b) { b.resize(10); }},
        {"cut in the image", [](Bytes& b) { b.resize(b.size() - 10); }},
        {"one byte more", [](Bytes& b) { b.push_back(0); }},
        {"a sample changed", [](Bytes& b) { b[b.size() - 10] ^= 1; }},
        {"the time changed", [](Bytes& b) { b[8] ^= 1; }},
        {"another format", [](Bytes& b) { b[0] = 'X'; }},
        {"an owner longer than the file", [](Bytes& b) { b[19] = 0x7F; }},
        {"an image longer than the file", [](Bytes& b) { b[b.size() - 8 - 5 - 1] = 0x7F; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages a fresh copy, so one damage cannot hide behind another. Decoding must
        // fail and also give a reason.
        Bytes bytes = whole;
        c.damage(bytes);
        std::string problem;
        EXPECT_FALSE(PendingRecordings::decode(bytes, &problem));
        EXPECT_FALSE(problem.empty());
    }
}

TEST(PendingRecordings, RefusedUploadIsKeptAndLaterStoredAsATagOfItsTime)
{
    // The address is fixed in the settings before the start, so the port is remembered here: the
    // server that comes back later has to listen on the same one.
    uint16_t port = closedPort();
    Program p(settingsFor(port));
    p.start();
    // The start-up pass, with nothing to send, ends first: one held back by the
    // identification would go on to send the kept recording itself.
    ASSERT_TRUE(p.passEnds());
    // The two clock readings enclose the identification, so the time stored with the recording
    // must lie between them, both ends included.
    uint64_t before = PendingRecordings::now();
    p.identify();
    uint64_t after = PendingRecordings::now();
    ASSERT_EQ(app.currentScreen, SEND_FAILED_SCREEN) << "the try-again screen shows as before";

    std::vector<std::string> kept = p.files(p.pending());
    ASSERT_EQ(kept.size(), 1u);
    std::string stored = readFile(p.pending() / kept[0]);
    auto recording = PendingRecordings::decode(Bytes(stored.begin(), stored.end()));
    ASSERT_TRUE(recording);
    EXPECT_EQ(std::string(recording->image.begin(), recording->image.end()), uploadImage());
    EXPECT_EQ(recording->ownerId, u"2422");
    EXPECT_GE(recording->recorded, before);
    EXPECT_LE(recording->recorded, after);
    EXPECT_NE(p.t.log().find("Kept the recording"), std::string::npos);

    // The server is back; the next identification reaches it, and the kept
    // recording follows in the background.
    SendingStandInServer server(Reply::SONG_NO_ART, "", port);
    p.backToMenu();
    p.identify();
    ASSERT_EQ(app.currentScreen, RESULT_SCREEN);
    ASSERT_TRUE(server.waitForRequests(2, int(PASS_MILLISECONDS)));
    // The second request's arrival is not the end of the work: the tag is stored and the waiting
    // file removed only after the answer, so the files are checked once the pass is over.
    ASSERT_TRUE(p.passEnds());

    // The reply without art causes no picture request, so the traffic is exactly two uploads: the
    // user's first, then the kept one.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/servlet/TarvikId?id=1017&ownerIdentifier=2422");
    EXPECT_EQ(requests[1].body, uploadImage());
    EXPECT_EQ(p.files(p.pending()), std::vector<std::string>{});
    // Every reply takes a number: the user's tag 0, the waiting one's tag 1.
    ASSERT_EQ(p.tagFiles(), (std::vector<std::string>{"0.dat", "1.dat"}));
    Tag late;
    ASSERT_TRUE(late.load(u"1.dat"));
    EXPECT_EQ(late.artist, u"Some Band");
    // File times count 100-nanosecond steps, so dividing by 10000000 compares whole seconds and
    // ignores any smaller difference.
    EXPECT_EQ(late.created / 10000000, recording->recorded / 10000000) << "dated when it was recorded";
}

TEST(PendingRecordings, WaitingRecordingsAreSentAtStartUpOldestFirst)
{
    SendingStandInServer server(Reply::SONG, "picture bytes");
    Program p(settingsFor(server.port()));
    // The later recording, by 20000000 steps or 2 seconds, is written first, so the expected order
    // can come only from the recording times and not from the order in which the files were made.
    p.addPending(recordingOf(MARCH_7_2026_NOON + 20000000, u"second"));
    p.addPending(recordingOf(MARCH_7_2026_NOON, u"first"));
    p.start();
    ASSERT_TRUE(p.passEnds());

    auto requests = server.requests();
    // Each of the two recordings causes an upload and then a fetch of its picture, and the first
    // pair is complete before the second upload begins.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/servlet/TarvikId?id=1017&ownerIdentifier=first");
    EXPECT_EQ(requests[0].body, uploadImage());
    EXPECT_EQ(requests[1].target, "/art.jpg");
    EXPECT_EQ(requests[2].target, "/servlet/TarvikId?id=1017&ownerIdentifier=second");
    EXPECT_EQ(p.files(p.pending()), std::vector<std::string>{});
    EXPECT_EQ(readFile(p.data() / "0.jpg"), "picture bytes");

    // The history dates the tags by their recordings, 7 March in every time zone but the farthest.
    switchScreen(HISTORY_SCREEN);
    p.t.runUntilIdle();
    auto& history = static_cast<HistoryScreen&>(*app.screens[HISTORY_SCREEN]);
    ASSERT_EQ(history.storedTagCount(), 2);
    for (int32_t position = 0; position < 2; ++position) {
        TagPointer tag = history.tagAt(position);
        ASSERT_TRUE(tag);
        // The expected time goes by the tag's number, not its place in the list. Tag 0 is the
        // oldest recording, sent first; tag 1 was recorded 20000000 / 10000000 = 2 seconds later.
        EXPECT_EQ(tag->created / 10000000, MARCH_7_2026_NOON / 10000000 + (tag->number == 0 ? 0 : 2));
        EXPECT_EQ(HistoryScreen::dateText(tag->created), u"3/7");
    }
    EXPECT_EQ(history.waitingRecordings(), 0);
}

TEST(PendingRecordings, NoMatchIsDroppedAndDamagedFilesAreSetAside)
{
    SendingStandInServer server(Reply::NO_MATCH, "");
    Program p(settingsFor(server.port()));
    // One second newer than the damaged file below, so in oldest-first order the pass meets the
    // damaged one first and has to get past it to send this one.
    p.addPending(recordingOf(MARCH_7_2026_NOON + 10000000));
    std::filesystem::create_directories(p.pending());
    const std::string damagedName = PendingRecordings::fileName(MARCH_7_2026_NOON);
    Bytes damaged = PendingRecordings::encode(recordingOf(MARCH_7_2026_NOON));
    damaged.resize(damaged.size() / 2);
    std::ofstream(p.pending() / damagedName, std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the program starts. It must stay untouched, under its own name.
    std::ofstream(p.pending() / "notes.txt") << "not a recording";
    p.start();
    ASSERT_TRUE(p.passEnds());

    EXPECT_EQ(server.requests().size(), 1u) << "the damaged one is never sent";
    EXPECT_EQ(p.tagFiles(), std::vector<std::string>{});
    // The damaged file stays on disk with .damaged added to its name, while the recording that
    // found no match is gone and has left no tag.
    EXPECT_EQ(p.files(p.pending()), (std::vector<std::string>{damagedName + ".damaged", "notes.txt"}));
    std::string log = p.t.log();
    EXPECT_NE(log.find("Skipped the waiting recording pending/" + damagedName), std::string::npos);
    EXPECT_NE(log.find("found no match; dropped"), std::string::npos);
}

TEST(PendingRecordings, TenFailuresKeepTenAndTheEleventhDropsTheOldest)
{
    Program p(settingsFor(closedPort()));
    p.start();
    for (int i = 0; i < 10; ++i) {
        p.identify();
        ASSERT_EQ(app.currentScreen, SEND_FAILED_SCREEN);
        p.backToMenu();
    }
    // Sorted names are taken as oldest first here: the checks below expect ten[0] to be the one
    // dropped.
    std::vector<std::string> ten = p.files(p.pending());
    ASSERT_EQ(ten.size(), 10u);

    switchScreen(HISTORY_SCREEN);
    p.t.runUntilIdle();
    auto& history = static_cast<HistoryScreen&>(*app.screens[HISTORY_SCREEN]);
    EXPECT_EQ(history.waitingRecordings(), 10);
    EXPECT_EQ(HistoryScreen::waitingText(10), u"10 IDs waiting to be sent");
    EXPECT_EQ(HistoryScreen::waitingText(1), u"1 ID waiting to be sent");
    // Returns to the main menu, where identify() has to begin.
    p.t.pressKey(VK_F1);
    p.t.runUntilIdle();

    // Limits newLog() to what the eleventh failure writes.
    p.t.markLog();
    p.identify();
    std::vector<std::string> after = p.files(p.pending());
    ASSERT_EQ(after.size(), 10u);
    // With the files numbered 1 to 10 by age, the folder now holds 2 to 11: its first nine names
    // must equal the last nine of the earlier list, and the tenth is the new recording.
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 9),
              std::vector<std::string>(ten.begin() + 1, ten.end()));
    EXPECT_NE(p.t.newLog().find("Dropped the oldest waiting recording pending/" + ten[0]), std::string::npos);
}

TEST(PendingRecordings, NothingIsKeptWhenTheSettingSaysSo)
{
    // The value 0 turns keeping off; the failure screen still has to appear, but no file may be
    // left behind.
    Program p(settingsFor(closedPort(), "\"keepFailedRecordings\"=dword:00000000\n"));
    p.start();
    p.identify();
    ASSERT_EQ(app.currentScreen, SEND_FAILED_SCREEN);
    EXPECT_EQ(p.files(p.pending()), std::vector<std::string>{});
}

TEST(PendingRecordings, NothingIsSentWhileTheUsersOwnIdentificationIsUnderWay)
{
    // This server holds back its answers until release(), which keeps an upload under way for as
    // long as the test needs.
    SendingStandInServer server(Reply::SLOW, "");
    Program p(settingsFor(server.port()));
    p.addPending(recordingOf(MARCH_7_2026_NOON));
    p.start();
    ASSERT_TRUE(server.waitForRequests(1, int(PASS_MILLISECONDS))) << "the start-up pass sends it";

    // The user starts an identification: the background send is abandoned,
    // and only the user's own upload goes out until it is answered.
    p.t.pressKey(VK_RETURN);
    ASSERT_EQ(app.currentScreen, LISTENING_SCREEN);
    p.t.advance(3000);
    ASSERT_TRUE(p.t.session().runUntil([&] { return p.source->running(); }));
    p.source->hear(RECORDING_BYTES, SAMPLE_BYTE);
    p.t.runUntilIdle();
    ASSERT_TRUE(server.waitForRequests(2, int(PASS_MILLISECONDS)));
    // Gives a background send that wrongly resumed during the user's upload time to reach the
    // server, where it would show as a third request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/servlet/TarvikId?id=1017&ownerIdentifier=owner%207");
    EXPECT_EQ(requests[1].target, "/servlet/TarvikId?id=1017&ownerIdentifier=2422");
    // The abandoned send has had no answer, so its recording must still be waiting on disk.
    EXPECT_EQ(p.files(p.pending()).size(), 1u);

    // Answered: the result shows, and then the waiting one is sent again and stored.
    server.release();
    ASSERT_TRUE(p.t.session().runUntil([] { return app.currentScreen == RESULT_SCREEN; }, PASS_MILLISECONDS));
    // Waits for the file to disappear first, because passEnds() could also hold before the second
    // attempt has begun.
    ASSERT_TRUE(p.t.session().runUntil([&] { return p.files(p.pending()).empty(); }, PASS_MILLISECONDS));
    ASSERT_TRUE(p.passEnds());
    requests = server.requests();
    // The minimum is the two earlier uploads, the repeated one and its picture. The number is left
    // open and the last two requests are checked from the end, as the user's own result may fetch
    // a picture as well.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[requests.size() - 2].target, "/servlet/TarvikId?id=1017&ownerIdentifier=owner%207");
    EXPECT_EQ(requests.back().target, "/art.jpg");
}

TEST(PendingRecordings, EndOfTheRunDuringABackgroundSendLosesNothing)
{
    SendingStandInServer server(Reply::SLOW, "");
    std::filesystem::path pending;
    std::string before;
    {
        Program p(settingsFor(server.port()));
        p.addPending(recordingOf(MARCH_7_2026_NOON));
        pending = p.pending() / PendingRecordings::fileName(MARCH_7_2026_NOON);
        // Read before the start, so the later comparison shows that neither the send nor the exit
        // changed a byte of the file.
        before = readFile(pending);
        p.start();
        ASSERT_TRUE(server.waitForRequests(1, int(PASS_MILLISECONDS)));
        // The server has the upload but never releases its answer, so the program ends in the
        // middle of the exchange. The recording must stay as it was, and no tag may appear.
        exitApplication();
        p.t.runUntilIdle();
        EXPECT_EQ(readFile(pending), before);
        EXPECT_EQ(p.tagFiles(), std::vector<std::string>{});
    }
}

} // namespace
} // namespace harklet::test
