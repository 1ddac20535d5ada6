// The program when a library it loads on first use cannot be loaded (the test
// runs with broken stand-ins for libcurl and GIO first on the library path):
// the service that needs it fails as when its server is unreachable, with one
// clear line saying why, and nothing else is lost.
#include "net/HTTPHandler.h"
#include "platform/sms/Sms.h"

#include "screens/SmsScreen.h"
#include "tests/platform/sms/SystemBusStandIn.h"
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace harklet::test {
namespace {

class MissingLibrariesTest : public ::testing::Test {
protected:
    // This process read the library path at its start; the bus and the
    // stand-in ModemManager it starts need the real libraries.
    static void SetUpTestSuite() { ::unsetenv("LD_LIBRARY_PATH"); }
};

size_t count(const std::string& text, const std::string& part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// Whether this process maps a file whose path contains name.
bool mapped(const std::string& name)
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(name) != std::string::npos;
}

TEST_F(MissingLibrariesTest, WithoutLibcurlNoExchangeStartsAndTheLogSaysWhyOnce)
{
    TestApp app{{.settings = ""}};
    const std::string before = app.log();
    for (int attempt = 0; attempt < 2; ++attempt) {
        HTTPHandler handler(nullptr, app.window());
        EXPECT_EQ(handler.open(), HTTP_OPEN_FAILED);
        EXPECT_EQ(handler.get("http://127.0.0.1:9/art.jpg"), HTTP_NOT_OPEN);
        EXPECT_FALSE(handler.setupConnection("http://127.0.0.1:9/"));
    }
    const std::string log = app.log().substr(before.size());
    EXPECT_EQ(count(log, "HTTPHandler: cannot load libcurl.so.4 ("), 1u) << log;
    EXPECT_NE(log.find("file too short"), std::string::npos) << log;
    EXPECT_FALSE(mapped("libcurl"));
}

TEST_F(MissingLibrariesTest, WithoutGioMessagesSkipTheModemAndStandardErrorSaysWhyOnce)
{
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.ready());
    ModemManagerStandIn modemManager(bus);
    ASSERT_TRUE(modemManager.ready());
    struct Case {
        const char* service;
        uint32_t open; // a modem with messaging is there, but out of reach
    };
    const Case cases[] = {
        {"modemmanager", platform::E_FAIL}, {"auto", platform::SMS_OK}, {"modemmanager", platform::E_FAIL}};
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        TestApp phone{
            {.settings = std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n\"smsService\"=\"") + c.service + "\"\n",
             .start = false}};
        platform::SmsHandle handle = nullptr;
        useSmsSettings();
        EXPECT_EQ(platform::smsOpen(platform::SMS_TEXT_PROTOCOL, platform::SMS_MODE_SEND, &handle, nullptr), c.open);
        if (handle)
            platform::smsClose(handle);
    }
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(errors, "harklet: cannot load the ModemManager module "), 1u) << errors;
    EXPECT_NE(errors.find("libgio-2.0.so.0"), std::string::npos) << errors;
    EXPECT_TRUE(modemManager.records().empty());
    EXPECT_FALSE(mapped("libgio"));
}

} // namespace
} // namespace harklet::test
