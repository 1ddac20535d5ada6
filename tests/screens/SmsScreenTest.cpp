// The SMS screen: its two layouts with the digit groups and the caret, typing
// and erasing, the way back, and sharing, whose messages are read back from
// the outbox (and, for refusals, from a stand-in ModemManager on a private bus).
#include "tests/platform/sms/SystemBusStandIn.h"
#include "tests/screens/ScreenCheck.h"

#include "platform/drawing/DeviceContext.h"
#include "platform/sms/Sms.h"
#include "screens/SmsScreen.h"
#include "ui/Drawing.h"
#include "ui/Screen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace harklet::test {
namespace {

using namespace platform;

constexpr int32_t BANNER = 113;
constexpr int32_t LOUDSPEAKERS = 142;
constexpr int32_t BOX = 143;
constexpr int32_t BACK_LABEL = 161;
constexpr int32_t SHARE_LABEL = 165;
const std::u16string PROMPT = u"Enter a number to send the\r\nsong details and a link to\r\nmore information:";

std::string outboxSettings(const std::string& service = "outbox")
{
    return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n\"smsService\"=\"" + service + "\"\n";
}

// A phone on the result screen's way into sharing: the SMS screen current
// with the tag, and 6 on the history, as the share link leaves them.
struct SharingPhone {
    explicit SharingPhone(TestAppOptions options = {.settings = outboxSettings()}) : phone(options)
    {
        skipSplash(phone);
        open(message);
    }

    void open(const std::string& smsText)
    {
        auto tag = std::make_shared<Tag>();
        tag->number = 7;
        tag->smsMessage = smsText;
        switchScreen(SMS_SCREEN);
        screen()->setTag(tag);
        pushHistory(RESULT_SCREEN);
        phone.runUntilIdle();
    }

    SmsScreen* screen() { return static_cast<SmsScreen*>(app.screens[SMS_SCREEN].get()); }

    void type(const std::vector<uint32_t>& keys)
    {
        for (uint32_t key : keys)
            phone.pressKey(key);
    }

    // The outbox's records, each without its time stamp.
    std::vector<std::string> outbox()
    {
        std::vector<std::string> records;
        std::ifstream in(phone.dataFolder() / "data" / "outbox.txt");
        for (std::string line; std::getline(in, line);)
            records.push_back(line.substr(line.find('\t') + 1));
        return records;
    }

    NoSystemBus noBus;
    std::string message = "Song - Artist http://example.com/s";
    TestApp phone;
};

const std::vector<uint32_t> TEN_DIGITS{'5', '5', '5', '1', '2', '3', '4', '5', '6', '7'};

// The whole client as the screen must draw it: banner, loudspeakers, prompt,
// box and the three digit groups at the positions of the layout, soft keys.
struct Layout {
    int32_t width, height;
    Point picture;
    Point box;    // where the box image stands
    Point digits; // the first group's top-left corner
};
constexpr Layout NARROW{240, 294, {124, 211}, {50, 135}, {60, 140}};
constexpr Layout WIDE{480, 588, {364, 479}, {20, 110}, {30, 115}};

ExpectedClient screenWith(const Layout& layout, const std::vector<std::u16string>& groups)
{
    ExpectedClient pictures(layout.width, layout.height);
    pictures.place(BANNER, layout.width / 2 - 320, 0)
        .place(LOUDSPEAKERS, layout.picture.x, layout.picture.y)
        .place(BOX, layout.box.x, layout.box.y);
    Bitmap canvas = pictures.bitmap();
    FontHandle font = createFontIndirect(screenFont());
    DeviceContext dc;
    dc.selectBitmap(&canvas);
    dc.selectFont(font.get());
    Rect prompt{30, 45, 230, 145};
    dc.drawText(PROMPT, prompt, DT_LEFT | DT_TOP);
    const int32_t groupLeft[] = {0, 40, 80};
    const int32_t groupRight[] = {30, 70, 125};
    for (size_t i = 0; i < groups.size(); ++i) {
        Rect place{layout.digits.x + groupLeft[i], layout.digits.y, layout.digits.x + groupRight[i],
                   layout.height - BAND_HEIGHT};
        dc.drawText(groups[i], place, DT_LEFT | DT_TOP);
    }
    ExpectedClient expected(layout.width, layout.height);
    expected.place(canvas, 0, 0).softKeys(BACK_LABEL, SHARE_LABEL);
    return expected;
}

TEST(SmsScreen, TheNumberShowsInThreeGroupsWithTheCaretAtItsEnd)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> keys;
        std::vector<std::u16string> groups;
    };
    const Case cases[] = {
        {"nothing typed", {}, {u"|"}},
        {"two digits", {'5', '5'}, {u"55|"}},
        {"three digits", {'5', '5', '5'}, {u"555", u"|"}},
        {"six digits", {'5', '5', '5', '1', '2', '3'}, {u"555", u"123", u"|"}},
        {"ten digits", TEN_DIGITS, {u"555", u"123", u"4567|"}},
    };
    for (const Layout& layout : {NARROW, WIDE}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << layout.width << " wide, " << c.name);
            SharingPhone s({.displayWidth = layout.width,
                            .displayHeight = layout.width == 240 ? 320 : 640,
                            .settings = outboxSettings(),
                            .start = true});
            ASSERT_EQ(s.phone.clientRect(), (Rect{0, 0, layout.width, layout.height}));
            s.type(c.keys);
            s.phone.runUntilIdle();
            EXPECT_TRUE(clientShows(s.phone, screenWith(layout, c.groups)));
        }
    }
}

// Whatever font the screen before left in the back buffer, the prompt is
// drawn in the number's font from the first paint on.
TEST(SmsScreen, TheFirstPaintDrawsThePromptInTheNumbersFont)
{
    SharingPhone s;
    s.type({VK_F1});
    FontHandle large = createFontIndirect(screenFont(30));
    app.backBufferDc->selectFont(large.get());
    s.open(s.message);
    EXPECT_TRUE(clientShows(s.phone, screenWith(NARROW, {u"|"})));
}

// Every 500 ms the caret goes or comes back; the timer runs only while the
// screen is current, and the phase is kept over a visit elsewhere.
TEST(SmsScreen, TheCaretBlinksWhileTheScreenIsShown)
{
    SharingPhone s;
    s.type({'5', '5', '5'});
    s.phone.advance(499);
    EXPECT_TRUE(clientShows(s.phone, screenWith(NARROW, {u"555", u"|"})));
    s.phone.advance(1);
    EXPECT_TRUE(clientShows(s.phone, screenWith(NARROW, {u"555", u""}))) << "hidden after 500 ms";
    s.phone.advance(500);
    EXPECT_TRUE(clientShows(s.phone, screenWith(NARROW, {u"555", u"|"}))) << "back after 1000 ms";
    s.phone.advance(500);

    s.type({VK_F1});
    EXPECT_EQ(app.currentScreen, RESULT_SCREEN);
    EXPECT_FALSE(s.phone.device().timerRunning(app.mainWindow, SmsScreen::CARET_TIMER));
    s.phone.advance(1700);
    s.open("again");
    EXPECT_TRUE(s.phone.device().timerRunning(app.mainWindow, SmsScreen::CARET_TIMER));
    EXPECT_TRUE(clientShows(s.phone, screenWith(NARROW, {u"555", u""}))) << "still in the phase it left";
}

TEST(SmsScreen, KeysTypeAndEraseWithinTheNumber)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> keys;
        std::u16string number;
        ScreenId current;
    };
    auto afterTenDigits = [](uint32_t key) {
        std::vector<uint32_t> keys = TEN_DIGITS;
        keys.push_back(key);
        return keys;
    };
    const Case cases[] = {
        {"digits", {'0', '1', '9'}, u"+1019", SMS_SCREEN},
        {"an 11th digit does nothing", afterTenDigits('9'), u"+15551234567", SMS_SCREEN},
        {"the period key is 0", {'3', VK_OEM_PERIOD}, u"+130", SMS_SCREEN},
        {"nor does the period key", afterTenDigits(VK_OEM_PERIOD), u"+15551234567", SMS_SCREEN},
        {"each erasing key takes the last digit",
         {'1', '2', '3', '4', '5', '6', VK_BACK, VK_CLEAR, VK_LEFT, VK_DELETE},
         u"+112",
         SMS_SCREEN},
        {"the back key erases too", {'4', '2', VK_ESCAPE}, u"+14", SMS_SCREEN},
        {"erasing with +1 alone goes back", {'4', VK_BACK, VK_BACK}, u"+1", RESULT_SCREEN},
        {"so does the clear key", {VK_CLEAR}, u"+1", RESULT_SCREEN},
        {"the left soft key goes back at once", {'4', '2', VK_F1}, u"+142", RESULT_SCREEN},
        {"other keys do nothing",
         {'7', VK_UP, VK_DOWN, VK_RIGHT, VK_RETURN, VK_F3, 0xBB /* plus */},
         u"+17",
         SMS_SCREEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharingPhone s;
        s.type(c.keys);
        EXPECT_EQ(s.screen()->number(), c.number);
        EXPECT_EQ(app.currentScreen, c.current);
        if (c.current == RESULT_SCREEN) {
            EXPECT_EQ(app.historyTop, -1) << "the 6 was popped";
        }
        EXPECT_TRUE(s.outbox().empty());
    }
}

TEST(SmsScreen, TheShareKeySendsOnlyAWholeNumber)
{
    SharingPhone s;
    s.type({'5', '5', '5', '1', '2', '3', '4', '5', '6', VK_F2});
    EXPECT_EQ(app.currentScreen, SMS_SCREEN) << "nine digits";
    EXPECT_TRUE(s.outbox().empty());

    s.type({'7', VK_F2});
    EXPECT_EQ(app.currentScreen, RESULT_SCREEN);
    ASSERT_GE(app.historyTop, 0);
    EXPECT_EQ(app.history[size_t(app.historyTop)], RESULT_SCREEN) << "the history is not popped";
    EXPECT_EQ(s.outbox(), std::vector<std::string>{"+15551234567\t" + s.message});
    EXPECT_EQ(s.phone.newLog().find("SMS Error"), std::string::npos);

    // Back on the screen later: the number is still there, and a second share sends again.
    s.open("second song");
    EXPECT_EQ(s.screen()->number(), u"+15551234567");
    s.type({VK_F2});
    EXPECT_EQ(s.outbox().size(), 2u);
    EXPECT_EQ(s.outbox()[1], "+15551234567\tsecond song");
}

TEST(SmsScreen, WithoutATagTheShareKeyDoesNothing)
{
    SharingPhone s;
    s.screen()->setTag(nullptr);
    s.type(TEN_DIGITS);
    s.type({VK_F2});
    EXPECT_EQ(app.currentScreen, SMS_SCREEN);
    EXPECT_TRUE(s.outbox().empty());
}

// The text sent is the tag's SMS text as UTF-16, cut to one message, never in
// the middle of a character that takes two units.
TEST(SmsScreen, TheMessageIsCutToOneSms)
{
    const std::string emoji = "\xF0\x9F\x8E\xB5"; // U+1F3B5, two UTF-16 units
    struct Case {
        const char* name;
        std::string smsText;
        std::string sent;
    };
    const Case cases[] = {
        {"200 characters send their first 160", std::string(200, 'x'), std::string(160, 'x')},
        {"an empty text sends an empty message", "", ""},
        {"a pair that ends at unit 160 goes whole", std::string(158, 'a') + emoji + "zz",
         std::string(158, 'a') + emoji},
        {"a pair across unit 160 is left out", std::string(159, 'a') + emoji, std::string(159, 'a')},
        {"accented letters are one unit each", std::string(170, 'b') + "\xC3\xA9", std::string(160, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharingPhone s;
        s.open(c.smsText);
        s.type(TEN_DIGITS);
        s.type({VK_F2});
        EXPECT_EQ(s.outbox(), std::vector<std::string>{"+15551234567\t" + c.sent});
    }
}

// A send that the modem refuses, or that does not end in time, is written to
// the log as "SMS Error"; a service that cannot be opened is logged with its
// reason. Only a message that went brings the result screen back: every
// failure shows the message screen, once, and drops the way back to the song.
TEST(SmsScreen, FailedSendsShowTheMessageScreenOnce)
{
    struct Case {
        const char* name;
        std::string service;
        ModemManagerOptions modem;
        bool modemManagerRuns;
        uint32_t timeLimit;
        std::string log;
        bool sent;
    };
    const Case cases[] = {
        {"sent", "modemmanager", {}, true, SMS_TIME_LIMIT_MILLISECONDS, "", true},
        {"refused",
         "modemmanager",
         {.refuse = "org.freedesktop.ModemManager1.Error.Message.NoNetwork"},
         true,
         SMS_TIME_LIMIT_MILLISECONDS,
         "SMS Error\r\n",
         false},
        {"too slow", "modemmanager", {.delaySeconds = 3}, true, 500, "SMS Error\r\n", false},
        {"no modem",
         "modemmanager",
         {},
         false,
         SMS_TIME_LIMIT_MILLISECONDS,
         "SmsScreen::sendSms: SmsOpen failed (0x80004005): " + smsResultText(E_FAIL) + "\r\n",
         false},
        {"unknown service",
         "pigeon",
         {},
         true,
         SMS_TIME_LIMIT_MILLISECONDS,
         "SmsScreen::sendSms: SmsOpen failed (0x80070057): " + smsResultText(E_INVALIDARG) + "\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateSystemBus bus;
        ASSERT_TRUE(bus.ready());
        std::optional<ModemManagerStandIn> modemManager;
        if (c.modemManagerRuns) {
            modemManager.emplace(bus, c.modem);
            ASSERT_TRUE(modemManager->ready());
        }
        TestApp phone({.settings = outboxSettings(c.service)});
        skipSplash(phone);
        CountingMessageScreen& failed = countShowings(SEND_FAILED_SCREEN);
        auto tag = std::make_shared<Tag>();
        tag->smsMessage = "Song - Artist";
        switchScreen(SMS_SCREEN);
        static_cast<SmsScreen*>(app.screens[SMS_SCREEN].get())->setTag(tag);
        int32_t historyBefore = app.historyTop;
        pushHistory(RESULT_SCREEN);
        for (uint32_t key : TEN_DIGITS)
            phone.pressKey(key);
        phone.markLog();
        setSmsTimeLimit(c.timeLimit);
        phone.pressKey(VK_F2);
        setSmsTimeLimit(SMS_TIME_LIMIT_MILLISECONDS);
        phone.runUntilIdle();
        EXPECT_EQ(phone.newLog(), c.log);
        EXPECT_EQ(app.currentScreen, c.sent ? RESULT_SCREEN : SEND_FAILED_SCREEN);
        EXPECT_EQ(failed.showings, c.sent ? 0 : 1);
        EXPECT_EQ(app.historyTop, c.sent ? historyBefore + 1 : historyBefore);
        if (c.sent) {
            auto records = modemManager->records();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].number, "+15551234567");
            EXPECT_EQ(records[0].text, "Song - Artist");
        } else if (c.service == "pigeon") {
            EXPECT_TRUE(modemManager->records().empty()) << "nothing is sent";
            EXPECT_FALSE(std::filesystem::exists(phone.dataFolder() / "data" / "outbox.txt"));
        }
    }
}

// Which refusal codes are logged: the data's two, the service's range up to
// 0x8200010F, the network's up to 0x8200020D, and the not-sent status.
TEST(SmsScreen, OnlyTheRefusalRangesAreLogged)
{
    const std::pair<uint32_t, bool> cases[] = {
        {0x82000001, true},  {0x82000002, true},  {0x82000003, false}, {0x820000FF, false}, {0x82000100, true},
        {0x8200010F, true},  {0x82000110, false}, {0x820001FF, false}, {0x82000200, true},  {0x8200020D, true},
        {0x8200020E, false}, {0x02000003, true},  {0x02000002, false}, {0x02000004, false}, {0x80004005, false},
        {0x80070057, false}, {0x00000001, false}, {0x00000000, false},
    };
    for (const auto& [code, logged] : cases)
        EXPECT_EQ(SmsScreen::isLoggedRefusal(code), logged) << std::hex << code;
}

} // namespace
} // namespace harklet::test
