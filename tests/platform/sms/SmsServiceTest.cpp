// The SMS service: where a message goes for each value of "smsService", what
// arrives at a ModemManager (a stand-in on a private bus), how its refusals
// and a send that takes too long come back, the outbox's records, and the
// arguments it refuses.
#include "platform/sms/Sms.h"

#include "screens/SmsScreen.h"
#include "tests/platform/sms/SystemBusStandIn.h"
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace harklet::test {
namespace {

using namespace platform;

// The value goes in as given, so the caller brings the quotes or the dword: prefix. An empty
// service leaves the line out altogether, which gives a settings file where smsService is missing
// rather than blank.
std::string settingsWith(const std::string& service)
{
    std::string text = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n";
    if (!service.empty())
        text += "\"smsService\"=" + service + "\n";
    return text;
}

// The app is not started; the tests call the SMS functions themselves.
TestAppOptions serviceOnly(const std::string& service)
{
    return TestAppOptions{.displayWidth = 240, .displayHeight = 320, .settings = settingsWith(service), .start = false};
}

// Lays out UTF-16 units low byte first, two bytes each, whatever the byte order of the machine.
// U+00E9 becomes E9 00, and U+1F3B5, a surrogate pair, becomes 3C D8 B5 DF.
std::string bytesOf(std::u16string_view text)
{
    std::string bytes;
    for (char16_t c : text) {
        bytes += char(c & 0xFF);
        bytes += char(c >> 8);
    }
    return bytes;
}

// The results of one open and one send. 0xFFFFFFFF marks a call that was not reached, so after a
// failed open the send field still holds it.
struct Attempt {
    uint32_t open = 0xFFFFFFFF;
    uint32_t send = 0xFFFFFFFF;
};

// One message as the sharing screen sends it.
Attempt sendText(std::u16string_view text, std::u16string number = u"+15551234567")
{
    Attempt attempt;
    SmsHandle handle = nullptr;
    SmsEvent event = nullptr;
    // The settings must be those of the test's own phone, so each caller creates its TestApp
    // before it calls sendText.
    useSmsSettings();
    attempt.open = smsOpen(SMS_TEXT_PROTOCOL, SMS_MODE_SEND, &handle, &event);
    // Without an open service there is no handle to send on or to close.
    if (attempt.open != SMS_OK)
        return attempt;
    SmsAddress destination{SMSAT_INTERNATIONAL, std::move(number)};
    TextProviderSpecificData providerData;
    std::string data = bytesOf(text);
    // The length counts bytes, not characters: "hello" is passed as 10.
    attempt.send = smsSendMessage(handle, nullptr, &destination, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                  uint32_t(data.size()), &providerData, sizeof providerData, SMSDE_OPTIMAL,
                                  SMS_OPTION_DELIVERY_NONE, nullptr);
    smsClose(handle);
    return attempt;
}

std::string fileText(const std::filesystem::path& path)
{
    // A file that does not exist reads as an empty string, so a missing outbox gives no records
    // instead of an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The outbox's records, each without its time stamp.
std::vector<std::string> outboxWithoutTimes(const TestApp& phone)
{
    std::vector<std::string> records;
    std::istringstream in(fileText(phone.dataFolder() / "data" / "outbox.txt"));
    // The first tab ends the time stamp, and the second one, between number and text, stays in the
    // record. In a line without a tab, find gives npos, npos + 1 wraps to 0, and the whole line is
    // kept.
    for (std::string line; std::getline(in, line);)
        records.push_back(line.substr(line.find('\t') + 1));
    return records;
}

TEST(SmsService, TheMessageReachesTheModemWithItsNumberAndText)
{
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.ready());
    ModemManagerStandIn modemManager(bus, {.modems = 2, .plainModems = 1});
    ASSERT_TRUE(modemManager.ready());
    TestApp phone(serviceOnly("\"modemmanager\""));

    // The text holds characters that take two, three and four bytes in UTF-8. The last is a
    // surrogate pair in the bytes sent, so it arrives whole only if both halves are joined into
    // one code point.
    Attempt attempt = sendText(u"Caf\u00e9 \u266a Song \U0001F3B5 by Artist");
    EXPECT_EQ(attempt.open, SMS_OK);
    EXPECT_EQ(attempt.send, SMS_OK);
    auto records = modemManager.records();
    // A deletion would add a record of its own, so a count of one also shows that an accepted
    // message is not deleted afterwards.
    ASSERT_EQ(records.size(), 1u);
    // The first modem that offers messaging (Modem/0 does not).
    EXPECT_EQ(records[0].send, "/org/freedesktop/ModemManager1/SMS/0");
    EXPECT_EQ(records[0].number, "+15551234567");
    EXPECT_EQ(records[0].text, "Caf\xC3\xA9 \xE2\x99\xAA Song \xF0\x9F\x8E\xB5 by Artist");
    EXPECT_EQ(records[0].messageClass, 1);
    EXPECT_FALSE(records[0].deliveryReport);
    EXPECT_FALSE(std::filesystem::exists(phone.dataFolder() / "data" / "outbox.txt"));
}

// A refusal comes back as a code of the refused range, and the refused
// message does not stay in the modem's list.
TEST(SmsService, RefusalsComeBackAsRefusedCodes)
{
    struct Case {
        const char* errorName;
        uint32_t result;
    };
    // The first three names have codes of their own. The last two test the fallbacks: an unlisted
    // MobileEquipment error still counts as a refusal by the network, while a name from outside
    // ModemManager becomes a general service failure.
    const Case cases[] = {
        {"org.freedesktop.ModemManager1.Error.Message.NoNetwork", SMS_E_NO_NETWORK},
        {"org.freedesktop.ModemManager1.Error.Message.SimPin", SMS_E_SIM_LOCKED},
        {"org.freedesktop.ModemManager1.Error.Core.WrongState", SMS_E_NOT_READY},
        {"org.freedesktop.ModemManager1.Error.MobileEquipment.SomethingNew", SMS_E_NETWORK_REFUSED},
        {"com.example.Unheard.Of", SMS_E_SERVICE_FAILED},
    };
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.ready());
    // One phone serves all the cases, so the check after the loop covers every refusal at once.
    // With the setting missing the modem is used when there is one, and a refusal by it must not
    // turn into an outbox record.
    TestApp phone(serviceOnly(""));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorName);
        // Created anew for each case: its destructor stops the process at the end of the pass,
        // before the next one starts on the same bus.
        ModemManagerStandIn modemManager(bus, {.refuse = c.errorName});
        ASSERT_TRUE(modemManager.ready());
        Attempt attempt = sendText(u"hello");
        EXPECT_EQ(attempt.open, SMS_OK);
        EXPECT_EQ(attempt.send, c.result);
        auto records = modemManager.records();
        // The first record is the refused send and the second the deletion, which must name the
        // same SMS object.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_TRUE(records[0].refused);
        EXPECT_EQ(records[1].deleted, records[0].send);
    }
    EXPECT_FALSE(std::filesystem::exists(phone.dataFolder() / "data" / "outbox.txt")) << "a refusal is not an outbox";
}

TEST(SmsService, ASendThatTakesLongerThanTheLimitIsRefused)
{
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.ready());
    ModemManagerStandIn modemManager(bus, {.delaySeconds = 3});
    ASSERT_TRUE(modemManager.ready());
    TestApp phone(serviceOnly(""));
    setSmsTimeLimit(500);
    Attempt attempt = sendText(u"slow");
    // The limit belongs to no object that would restore it, so it is put back before the checks
    // and later tests get the usual one.
    setSmsTimeLimit(SMS_TIME_LIMIT_MILLISECONDS);
    EXPECT_EQ(attempt.open, SMS_OK);
    EXPECT_EQ(attempt.send, SMS_E_TIMED_OUT);
}

// A bus daemon that hangs takes no more than the time limit: "auto" then
// keeps the message in the outbox, "modemmanager" gives up.
TEST(SmsService, ABusThatNeverAnswersIsGivenUpInTime)
{
    SilentSystemBus bus;
    ASSERT_TRUE(bus.ready());
    // From here to the reset at the end there are only EXPECT checks, which do not leave the
    // function, so a failure cannot carry the short limit into other tests.
    setSmsTimeLimit(300);
    {
        // Each setting gets a phone in a block of its own, so the first is gone before the second
        // is created.
        TestApp phone(serviceOnly("\"auto\""));
        EXPECT_EQ(sendText(u"kept").send, SMS_OK);
        EXPECT_EQ(outboxWithoutTimes(phone), std::vector<std::string>{"+15551234567\tkept"});
    }
    {
        TestApp phone(serviceOnly("\"modemmanager\""));
        // With the modem demanded, the failure already shows in smsOpen, and sendText returns
        // without trying to send.
        EXPECT_EQ(sendText(u"lost").open, E_FAIL);
    }
    setSmsTimeLimit(SMS_TIME_LIMIT_MILLISECONDS);
}

// Where the message goes for each setting, with and without a modem.
TEST(SmsService, TheSettingChoosesTheModemOrTheOutbox)
{
    enum class Bus { MODEM, MODEM_WITHOUT_MESSAGING, NO_MODEM_MANAGER, NONE };
    // OPEN_FAILS means that smsOpen itself reports the error, so no message is handed over at all.
    enum class Outcome { MODEM, OUTBOX, OPEN_FAILS };
    struct Case {
        const char* setting; // as the settings file writes it; empty: missing
        Bus bus;
        Outcome outcome;
    };
    // A missing value and "auto" behave alike: the modem if it can send, otherwise the outbox.
    // "modemmanager" has no such fallback, and its case does not matter. An unknown name fails to
    // open even with a modem present, so a typing error does not silently pick a destination.
    const Case cases[] = {
        {"", Bus::MODEM, Outcome::MODEM},
        {"\"auto\"", Bus::MODEM_WITHOUT_MESSAGING, Outcome::OUTBOX},
        {"\"auto\"", Bus::NO_MODEM_MANAGER, Outcome::OUTBOX},
        {"", Bus::NONE, Outcome::OUTBOX},
        {"\"ModemManager\"", Bus::MODEM, Outcome::MODEM},
        {"\"modemmanager\"", Bus::NO_MODEM_MANAGER, Outcome::OPEN_FAILS},
        {"\"modemmanager\"", Bus::NONE, Outcome::OPEN_FAILS},
        {"\"outbox\"", Bus::MODEM, Outcome::OUTBOX},
        {"\"pigeon\"", Bus::MODEM, Outcome::OPEN_FAILS},
        {"dword:00000001", Bus::MODEM, Outcome::MODEM}, // not a string: as if missing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "setting " << c.setting << ", bus " << int(c.bus));
        std::optional<NoSystemBus> noBus;
        std::optional<PrivateSystemBus> bus;
        std::optional<ModemManagerStandIn> modemManager;
        if (c.bus == Bus::NONE) {
            noBus.emplace();
        } else {
            bus.emplace();
            ASSERT_TRUE(bus->ready());
            if (c.bus != Bus::NO_MODEM_MANAGER) {
                ModemManagerOptions options;
                // The default options give one modem with messaging. Here ModemManager does run,
                // but its single modem offers none, which is a different case from no ModemManager
                // on the bus.
                if (c.bus == Bus::MODEM_WITHOUT_MESSAGING)
                    options = {.modems = 0, .plainModems = 1};
                modemManager.emplace(*bus, options);
                ASSERT_TRUE(modemManager->ready());
            }
        }
        // Created after the bus, so that the address variable is already set when the program
        // looks for it.
        TestApp phone(serviceOnly(c.setting));
        Attempt attempt = sendText(u"where to?");
        bool reachedModem = modemManager && !modemManager->records().empty();
        bool reachedOutbox = std::filesystem::exists(phone.dataFolder() / "data" / "outbox.txt");
        switch (c.outcome) {
        case Outcome::MODEM:
            EXPECT_EQ(attempt.send, SMS_OK);
            EXPECT_TRUE(reachedModem);
            EXPECT_FALSE(reachedOutbox);
            break;
        case Outcome::OUTBOX:
            EXPECT_EQ(attempt.send, SMS_OK);
            // This matters for the "outbox" setting, where a working modem is present and must be
            // left alone.
            EXPECT_FALSE(reachedModem);
            EXPECT_EQ(outboxWithoutTimes(phone), std::vector<std::string>{"+15551234567\twhere to?"});
            break;
        case Outcome::OPEN_FAILS:
            EXPECT_NE(attempt.open, SMS_OK);
            EXPECT_FALSE(reachedModem);
            EXPECT_FALSE(reachedOutbox);
            break;
        }
    }
}

// One line per message, appended, with its local time; the characters that
// would break a line or a field are escaped; only the user may read it.
TEST(SmsService, TheOutboxKeepsEveryMessageOnALineOfItsOwn)
{
    NoSystemBus noBus;
    TestApp phone(serviceOnly("\"outbox\""));
    // The two clock readings enclose both sends and give the bounds for the time stamp checked
    // below.
    time_t before = std::time(nullptr);
    EXPECT_EQ(sendText(u"first\tline\r\nsecond \\ end").send, SMS_OK);
    // An empty text is still a message: its record ends right after the tab that follows the
    // number.
    EXPECT_EQ(sendText(u"", u"+19998887777").send, SMS_OK);
    time_t after = std::time(nullptr);

    std::string text = fileText(phone.dataFolder() / "data" / "outbox.txt");
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The first text contains a carriage return and a line feed, so two lines for two messages
    // means that neither was written raw.
    ASSERT_EQ(lines.size(), 2u) << text;
    // getline returns the same lines with or without a final newline, so this is checked
    // separately. Without it the next message would be appended to the last line.
    EXPECT_TRUE(text.ends_with('\n'));
    // The stamp takes 25 characters: 10 for the date, 8 for the time, 5 for the offset and 2
    // spaces. The tab is at index 25, so the number starts at 26.
    EXPECT_EQ(lines[0].substr(26), "+15551234567\tfirst\\tline\\r\\nsecond \\\\ end");
    EXPECT_EQ(lines[1].substr(26), "+19998887777\t");

    // "YYYY-MM-DD HH:MM:SS +ZZZZ" in local time, between the two clock readings.
    std::tm stamp{};
    ASSERT_NE(strptime(lines[0].c_str(), "%Y-%m-%d %H:%M:%S %z", &stamp), nullptr) << lines[0];
    // With -1, mktime works out itself whether daylight saving applies. The 0 left by the
    // initialisation would claim that it does not and move a summer stamp by an hour.
    stamp.tm_isdst = -1;
    time_t when = std::mktime(&stamp);
    // The stamp holds whole seconds, so a second of slack is left on each side.
    EXPECT_GE(when, before - 1);
    EXPECT_LE(when, after + 1);

    struct stat info {};
    ASSERT_EQ(::stat((phone.dataFolder() / "data" / "outbox.txt").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SmsService, AnOutboxThatCannotBeWrittenRefusesTheMessage)
{
    NoSystemBus noBus;
    TestApp phone(serviceOnly("\"outbox\""));
    // A folder in the outbox's place makes opening it for writing fail for any user. Taking away
    // permissions would not stop a test that runs as root.
    std::filesystem::create_directories(phone.dataFolder() / "data" / "outbox.txt");
    EXPECT_EQ(sendText(u"lost?").send, SMS_E_STORAGE);
}

TEST(SmsService, ArgumentsItDoesNotTakeAreRefused)
{
    NoSystemBus noBus;
    TestApp phone(serviceOnly("\"outbox\""));

    SmsHandle handle = nullptr;
    useSmsSettings();
    // An unknown protocol and an unsupported mode give different codes, and in both cases the
    // handle must stay null, so a caller has nothing to close.
    EXPECT_EQ(smsOpen(u"Some Other Protocol", SMS_MODE_SEND, &handle, nullptr), E_INVALIDARG);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(smsOpen(SMS_TEXT_PROTOCOL, SMS_MODE_RECEIVE, &handle, nullptr), E_NOTIMPL);
    EXPECT_EQ(handle, nullptr);

    struct Case {
        const char* name;
        std::string data;
        std::u16string number;
        uint32_t result;
    };
    // The limit counts 16-bit units: 160 of them, 320 bytes, pass and 161 do not. "half a unit"
    // has three bytes, one unit and a stray byte. The zero unit needs the explicit length 3,
    // because without it the string would end after the "a".
    const Case cases[] = {
        {"160 units", bytesOf(std::u16string(160, u'x')), u"+15551234567", SMS_OK},
        {"161 units", bytesOf(std::u16string(161, u'x')), u"+15551234567", SMS_E_TOO_MUCH_DATA},
        {"half a unit", "ab\x01", u"+15551234567", SMS_E_INVALID_DATA},
        {"a zero unit", bytesOf(std::u16string(u"a\0b", 3)), u"+15551234567", SMS_E_INVALID_DATA},
        {"letters in the number", bytesOf(u"hi"), u"+1555CALLME", SMS_E_INVALID_ADDRESS},
        {"only a plus", bytesOf(u"hi"), u"+", SMS_E_INVALID_ADDRESS},
        {"a path as the number", bytesOf(u"hi"), u"../../x", SMS_E_INVALID_ADDRESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens a handle of its own. The send below is an EXPECT, so the handle is
        // closed even when the result is wrong.
        ASSERT_EQ(smsOpen(SMS_TEXT_PROTOCOL, SMS_MODE_SEND, &handle, nullptr), SMS_OK);
        SmsAddress destination{SMSAT_INTERNATIONAL, c.number};
        TextProviderSpecificData providerData;
        EXPECT_EQ(smsSendMessage(handle, nullptr, &destination, nullptr,
                                 reinterpret_cast<const uint8_t*>(c.data.data()), uint32_t(c.data.size()),
                                 &providerData, sizeof providerData, SMSDE_OPTIMAL, SMS_OPTION_DELIVERY_NONE, nullptr),
                  c.result);
        smsClose(handle);
    }
    // Of the seven cases the one with 160 units is accepted, so a second record would mean that a
    // refused message was written as well.
    EXPECT_EQ(outboxWithoutTimes(phone).size(), 1u) << "only the message that was accepted is kept";
}

} // namespace
} // namespace harklet::test
