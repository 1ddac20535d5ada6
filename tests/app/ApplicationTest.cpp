// Start-up, settings, the log and the end of a run, on the headless backend.
#include "app/Application.h"
#include "core/Log.h"
#include "tests/app/RecordingScreen.h"
#include "tests/support/TestApp.h"
#include "ui/App.h"
#include "ui/Screen.h"
#include "ui/SoftKeyBar.h"

#include <gtest/gtest.h>

#include <fstream>

namespace harklet::test {

namespace {

std::string settingsWith(const std::string& values) { return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n" + values; }

TEST(StartUp, FirstRunCreatesTheFolderAndLogsFromItsFirstLine)
{
    TestApp t;
    ASSERT_TRUE(t.started());
    EXPECT_TRUE(std::filesystem::is_directory(t.dataFolder() / "data"));
    EXPECT_TRUE(t.log().starts_with("Harklet starting up\r\n"));
    EXPECT_EQ(app.currentScreen, SPLASH_SCREEN);
    EXPECT_EQ(app.historyTop, -1);
    platform::Rect client = t.clientRect();
    // 294 is the display's height of 320 less 26 pixels at the top, while app.screenHeight below
    // keeps the full 320.
    EXPECT_EQ(client, (platform::Rect{0, 0, 240, 294})) << "the window fills the display below the status bar";
    EXPECT_EQ(app.screenWidth, 240);
    EXPECT_EQ(app.screenHeight, 320);
    EXPECT_TRUE(platform::Device::current().windows().front()->visible());
}

// Separates a missing value from an empty one: without an ownerID under the program's own key the
// default 2422 applies, but an ownerID that is present and empty stays empty.
TEST(StartUp, OwnerIdentifierFromTheSettingsOrTheDefault)
{
    struct Case {
        std::optional<std::string> settings;
        std::u16string expected;
    };
    // One character more makes 129 units with the terminator, 258 bytes; that case expects the
    // default, not a shortened text.
    std::string longest(127, 'x'); // 127 characters and the terminator: 256 bytes
    const Case cases[] = {
        {std::nullopt, u"2422"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"ownerID\"=\"9\"\n", u"2422"},
        {settingsWith("\"connFlags\"=dword:00000001\n"), u"2422"},
        {settingsWith("\"ownerID\"=\"abc 123\"\n"), u"abc 123"},
        {settingsWith("\"ownerID\"=\"" + longest + "\"\n"), std::u16string(127, u'x')},
        {settingsWith("\"ownerID\"=\"" + longest + "y\"\n"), u"2422"},
        {settingsWith("\"ownerID\"=\"\"\n"), u""},
    };
    for (const Case& c : cases) {
        // A fresh start for each case, since the settings are read into the global app; the
        // TestApp ends with the pass, before the next one begins.
        TestApp t(TestAppOptions{.settings = c.settings});
        EXPECT_EQ(app.ownerId, c.expected) << c.settings.value_or("(no file)");
    }
}

TEST(StartUp, AnUnreadableSettingsLineIsReportedAndItsDefaultApplies)
{
    TestApp t(TestAppOptions{.settings = settingsWith("\"ownerID\"=dword:zz\n")});
    EXPECT_EQ(app.ownerId, u"2422");
    std::string log = t.log();
    EXPECT_NE(log.find("settings.reg, line 2:"), std::string::npos) << log;
    EXPECT_EQ(app.currentScreen, SPLASH_SCREEN) << "the program runs on";
}

// A value of another type than its setting's counts as missing: its default
// applies, and one line says which setting and which types, however often
// the setting is read.
TEST(StartUp, ASettingOfTheWrongTypeIsMissingAndReportedOnce)
{
    // The built-in address is taken from a run without these settings, so the test need not repeat
    // it. That run ends with the lambda, before t starts on the same global app.
    std::string builtInServer = [] {
        TestApp plain;
        return app.idServerUrl;
    }();
    TestApp t(TestAppOptions{.settings = settingsWith("\"ownerID\"=dword:00000005\n\"idServerUrl\"=hex:41,00\n")});
    EXPECT_EQ(app.ownerId, u"2422");
    EXPECT_EQ(app.idServerUrl, builtInServer);
    // Two more reads after the one at start-up give a repeated report the chance to show.
    readSettings();
    readSettings();
    std::string log = t.log();
    std::string file = t.settingsFile().string();
    for (const std::string& line :
         {"Harklet: settings file " + file +
              ": the value \"ownerID\" is a dword, but it takes a string; its default applies\r\n",
          "Harklet: settings file " + file +
              ": the value \"idServerUrl\" is hex bytes, but it takes a string; its default applies\r\n"}) {
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        // The search resumes one character past the first hit. If there was none, npos + 1 wraps
        // to 0 and the whole log is searched again, so only the check above fails.
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "once only:\n" << log;
    }
}

TEST(Log, TextsAreConcatenatedAsGiven)
{
    TestApp t;
    // Start-up has already written to the log, so the comparison is with what was there before.
    // Three equal texts in a row would reveal an added line end or a dropped repeat.
    std::string before = t.log();
    writeLog("abc");
    writeLog("abc");
    writeLog("abc");
    EXPECT_EQ(t.log(), before + "abcabcabc");
}

TEST(Log, WritesAfterShutDownAreDropped)
{
    TestApp t;
    exitApplication();
    // Read after the exit, so that lines written during the shutdown itself belong to the
    // baseline.
    std::string closed = t.log();
    writeLog("late\r\n");
    EXPECT_EQ(t.log(), closed);
}

TEST(EndOfRun, ExitHidesTheScreenReleasesEverythingAndQuitsWithZero)
{
    TestApp t;
    installRecordingScreen(0);
    exitApplication();
    EXPECT_EQ(app.mainWindow, nullptr);
    EXPECT_EQ(app.currentScreen, NO_SCREEN);
    for (auto& entry : app.screens)
        EXPECT_FALSE(entry);
    EXPECT_FALSE(app.softKeyBar);
    EXPECT_FALSE(app.backBufferDc);
    EXPECT_FALSE(logIsOpen());
    // The checks above run before the message loop does, so the release must be complete when
    // exitApplication returns; the loop then only has to find the quit request.
    EXPECT_FALSE(t.session().runUntilIdle());
    EXPECT_TRUE(t.session().quitReceived());
    EXPECT_EQ(t.session().exitCode(), 0);
}

TEST(EndOfRun, TheCurrentScreenHearsOnHideBeforeItIsDestroyed)
{
    TestApp t;
    // Its destructor writes through out without a null check, so out must be set before the screen
    // can be destroyed.
    struct Watch : RecordingScreen {
        using RecordingScreen::RecordingScreen;
        std::vector<std::string>* out = nullptr;
        ~Watch() override { out->push_back("destroyed"); }
        void onHide() override { out->push_back("onHide"); }
    };
    std::vector<std::string> order;
    auto screen = std::make_unique<Watch>(app.instance, app.mainWindow);
    screen->out = &order;
    // No screen is current while slot 0 gets its new owner, so the slot's former screen is not
    // destroyed while it is showing.
    switchScreen(NO_SCREEN);
    app.screens[0] = std::move(screen);
    switchScreen(0);
    exitApplication();
    EXPECT_EQ(order, (std::vector<std::string>{"onHide", "destroyed"}));
}

TEST(EndOfRun, TheDesktopCloseRequestTakesTheSamePath)
{
    TestApp t;
    // The request is only injected here; it takes effect when runUntilIdle handles it, so the
    // checks follow that call.
    t.backend().inject(platform::InputEvent{platform::InputEvent::Kind::CLOSE});
    EXPECT_FALSE(t.session().runUntilIdle());
    EXPECT_EQ(t.session().exitCode(), 0);
    EXPECT_EQ(app.mainWindow, nullptr);
    EXPECT_FALSE(logIsOpen());
}

TEST(SingleInstance, ASecondStartInTheSameProcessBringsTheFirstForward)
{
    TestApp t;
    platform::Window* first = app.mainWindow;
    platform::showWindow(first, platform::SW_HIDE);
    // Without this the last check would also pass on a window that had never been hidden.
    ASSERT_FALSE(first->visible());
    EXPECT_EQ(platform::findWindow(u"HARKLET", u"Harklet"), first);
    t.backend().inject(platform::InputEvent{platform::InputEvent::Kind::ACTIVATE});
    t.runUntilIdle();
    EXPECT_TRUE(first->visible()) << "WM_ACTIVATE shows the hidden window again";
}

} // namespace
} // namespace harklet::test
