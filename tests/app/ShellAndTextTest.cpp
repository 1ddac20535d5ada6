// Opening addresses in the browser, and the conversion of narrow and wide texts.
#include "core/TextConversion.h"
#include "tests/support/TestApp.h"
#include "ui/App.h"
#include "ui/Browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace harklet::test {
namespace {

std::string readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A browser that writes its arguments, one per line, to a file.
class FakeBrowser {
public:
    explicit FakeBrowser(const char* name = "browser.sh")
    {
        script_ = folder_.path() / name;
        std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << output().string()
                               << ".part\nmv " << output().string() << ".part " << output().string() << "\n";
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    }
    std::string settings() const
    {
        return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n\"browserPath\"=\"" + script_.string() + "\"\n";
    }
    std::filesystem::path output() const { return folder_.path() / "args.txt"; }
    const std::filesystem::path& folder() const { return folder_.path(); }
    // The arguments the browser got, once it has run.
    std::string arguments() const
    {
        // A minute at most: a loaded machine can be slow to start a shell.
        for (int i = 0; i < 6000 && !std::filesystem::exists(output()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return readFile(output());
    }

private:
    TempFolder folder_;
    std::filesystem::path script_;
};

TEST(LaunchURL, StartsTheBrowserWithTheAddressAsItsOneArgument)
{
    FakeBrowser browser;
    TestApp t(TestAppOptions{.settings = browser.settings()});
    std::string address = "http://example.com/a b?x=1&y=\"2\";$(id)";
    LaunchURL(address.c_str());
    EXPECT_EQ(browser.arguments(), address + "\n") << "one argument, unchanged, and no shell";
    EXPECT_NE(t.log().find("LaunchURL: successfully called ShellExecuteEx\r\n"), std::string::npos);
}

TEST(LaunchURL, TheBrowserSettingIsReadAgainForEachLink)
{
    FakeBrowser first("first.sh");
    FakeBrowser second("second-browser.sh");
    TestApp t(TestAppOptions{.settings = first.settings()});
    LaunchURL("http://example.com/1");
    EXPECT_EQ(first.arguments(), "http://example.com/1\n");
    std::ofstream(t.settingsFile()) << second.settings();
    LaunchURL("http://example.com/2");
    EXPECT_EQ(second.arguments(), "http://example.com/2\n");
}

// The program ignores SIGPIPE and blocks SIGINT and SIGTERM for its own
// signal thread; the browser it starts must not inherit either.
TEST(LaunchURL, TheBrowserStartsWithTheUsualSignalHandling)
{
    TempFolder folder;
    auto script = folder.path() / "browser.sh";
    auto report = folder.path() / "signals.txt";
    // The shell reads its own masks with built-ins only: while it forks a
    // command it blocks every signal for a moment, which a command reading
    // the shell's status could see.
    std::ofstream(script)
        << "#!/bin/sh\nwhile IFS= read -r line; do case \"$line\" in Sig*) echo \"$line\";; esac; done"
        << " < /proc/$$/status > " << report.string() << ".part\nmv " << report.string() << ".part " << report.string()
        << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    TestApp t(TestAppOptions{.settings = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n\"browserPath\"=\"" +
                                         script.string() + "\"\n"});
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    auto pipeHandler = std::signal(SIGPIPE, SIG_IGN);
    LaunchURL("https://example.com/");
    std::signal(SIGPIPE, pipeHandler);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    for (int i = 0; i < 6000 && !std::filesystem::exists(report); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string signals = readFile(report);
    // The shell itself ignores nothing the test cares about: SIGPIPE is bit 13, SIGINT 2, SIGTERM 15.
    auto mask = [&](const std::string& name) {
        size_t at = signals.find(name + ":");
        return at == std::string::npos ? ~0ull : std::stoull(signals.substr(at + name.size() + 1), nullptr, 16);
    };
    const unsigned long long bit = 1;
    EXPECT_EQ(mask("SigBlk") & ((bit << (SIGINT - 1)) | (bit << (SIGTERM - 1))), 0u) << signals;
    EXPECT_EQ(mask("SigIgn") & (bit << (SIGPIPE - 1)), 0u) << signals;
}

TEST(LaunchURL, OnlyWebAddressesReachTheBrowser)
{
    FakeBrowser browser;
    TestApp t(TestAppOptions{.settings = browser.settings()});
    for (const char* address : {"file:///etc/passwd", "--help", "javascript:alert(1)", "", "http:/"}) {
        std::string before = t.log();
        LaunchURL(address);
        EXPECT_EQ(t.log(), before + "LaunchURL: ShellExecuteEx failed\r\n") << address;
    }
    std::string before = t.log();
    LaunchURL(nullptr);
    EXPECT_EQ(t.log(), before) << "none: no browser, no log line";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(browser.output()));
}

TEST(LaunchURL, AMissingBrowserIsOnlyLogged)
{
    TestApp t(TestAppOptions{
        .settings = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n\"browserPath\"=\"/nonexistent/browser\"\n"});
    LaunchURL("https://example.com/");
    EXPECT_NE(t.log().find("LaunchURL: ShellExecuteEx failed\r\n"), std::string::npos);
}

// Without the setting, the program that opens the address is the desktop's
// opener, found on the search path like any command.
TEST(LaunchURL, WithoutTheSettingTheDesktopOpenerGetsTheAddress)
{
    FakeBrowser opener("xdg-open");
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (opener.folder().string() + ":" + path).c_str(), 1);
    TestApp t;
    LaunchURL("https://example.com/song?id=7");
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(opener.arguments(), "https://example.com/song?id=7\n");
}

TEST(TextConversion, NarrowAndWideBothWays)
{
    EXPECT_EQ(toWide(static_cast<const char*>(nullptr)), std::nullopt);
    EXPECT_EQ(toNarrow(static_cast<const char16_t*>(nullptr)), std::nullopt);
    EXPECT_EQ(toWide(""), std::optional<std::u16string>(u""));
    EXPECT_EQ(toNarrow(u""), std::optional<std::string>(""));
    struct Case {
        std::string narrow;
        std::u16string wide;
    };
    const Case cases[] = {
        {"Some Band", u"Some Band"},
        {"Bj\xC3\xB6rk \xE2\x80\x93 J\xC3\xB3ga", u"Bj\u00f6rk \u2013 J\u00f3ga"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65e5\u672c"},
        {"\xF0\x9F\x8E\xB5", u"\U0001F3B5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toWide(c.narrow.c_str()), std::optional<std::u16string>(c.wide));
        EXPECT_EQ(toNarrow(c.wide.c_str()), std::optional<std::string>(c.narrow))
            << "every byte of every character fits";
    }
}

TEST(TextConversion, BytesThatAreNotUtf8AreReadAsWindows1252)
{
    struct Case {
        const char* narrow;
        std::u16string wide;
    };
    const Case cases[] = {
        {"Caf\xE9 \x93q\x94 \x80", u"Caf\u00e9 \u201cq\u201d \u20ac"},
        {"\xC3", u"\u00c3"},
        // F5 to FF never start a UTF-8 character, whatever follows them.
        {"\xFC\xBB\xBB", u"\u00fc\u00bb\u00bb"},
        {"\xF5\x80\x80\x80", u"\u00f5\u20ac\u20ac\u20ac"},
        {"\xF8\x88\x80\x80\x80", u"\u00f8\u02c6\u20ac\u20ac\u20ac"},
        {"\xFF\xBF\xBF", u"\u00ff\u00bf\u00bf"},
        // An overlong form, a surrogate, a value past U+10FFFF.
        {"\xC0\xAF", u"\u00c0\u00af"},
        {"\xED\xA0\x80", u"\u00ed\u00a0\u20ac"},
        {"\xF4\x90\x80\x80", u"\u00f4\u0090\u20ac\u20ac"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toWide(c.narrow), std::optional<std::u16string>(c.wide)) << c.narrow;
}

} // namespace
} // namespace harklet::test
