// The settings file that stands in for the registry: typed values, problems
// reported with file and line, and the buffer rules of a query.
#include "platform/settings/Registry.h"
#include "platform/backends/headless/HeadlessBackend.h"
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

using namespace platform;

namespace {

std::vector<uint8_t> wide(std::u16string_view s)
{
    std::vector<uint8_t> out;
    for (char16_t c : s) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

TEST(Settings, ValuesKeepTheirTypes)
{
    std::vector<std::string> problems;
    auto keys = parseSettings("Windows Registry Editor Version 5.00\n"
                              "; a comment\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n"
                              "\"ownerID\"=\"24\\\"22\"\n"
                              "\"connLingerTime\"=dword:0000002a\n"
                              "\"raw\"=hex:01,02,\\\n  03\n"
                              "\"typed\"=hex(4):05,00,00,00\n"
                              "\"name\"=\"caf\xC3\xA9\"\n",
                              "f.reg", problems);
    EXPECT_TRUE(problems.empty());
    auto& values = keys[u"hkey_local_machine\\software\\harklet"];
    EXPECT_EQ(values[u"ownerid"].type, REG_SZ);
    EXPECT_EQ(values[u"ownerid"].data, wide(u"24\"22"));
    EXPECT_EQ(values[u"connlingertime"].type, REG_DWORD);
    EXPECT_EQ(values[u"connlingertime"].data, (std::vector<uint8_t>{42, 0, 0, 0}));
    EXPECT_EQ(values[u"raw"].type, REG_BINARY);
    EXPECT_EQ(values[u"raw"].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(values[u"typed"].type, REG_DWORD);
    EXPECT_EQ(values[u"name"].data, wide(u"caf\u00e9"));
}

TEST(Settings, ProblemsNameFileAndLineAndLoseOnlyTheirValue)
{
    std::vector<std::string> problems;
    auto keys = parseSettings("[HKLM\\SOFTWARE\\Harklet]\n"
                              "\"a\"=dword:xyz\n"
                              "\"b\"=\"unterminated\n"
                              "\"c\"=dword:00000007\n"
                              "garbage\n",
                              "/etc/h.reg", problems);
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_NE(problems[0].find("/etc/h.reg, line 2"), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("line 3"), std::string::npos);
    EXPECT_NE(problems[2].find("line 5"), std::string::npos);
    auto& values = keys[u"hkey_local_machine\\software\\harklet"];
    EXPECT_EQ(values.count(u"a"), 0u);
    EXPECT_EQ(values[u"c"].data, (std::vector<uint8_t>{7, 0, 0, 0}));
}

TEST(Settings, KeyLinesMarksAndDeletions)
{
    struct Case {
        const char* what;
        std::string text;
        size_t problems;
        std::optional<std::u16string> ownerId; // under SOFTWARE\Harklet; none: no such value
    };
    const Case cases[] = {
        {"a key with a backslash at its end", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet\\]\n\"ownerID\"=\"7\"\n", 0,
         u"7"},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n\"ownerID\"=\"7\"\n", 0,
         u"7"},
        {"an empty key line", "[]\n[HKLM\\SOFTWARE\\Harklet]\n\"ownerID\"=\"7\"\n", 1, u"7"},
        {"= - deletes the value", "[HKLM\\SOFTWARE\\Harklet]\n\"ownerID\"=\"7\"\n\"OwnerId\"=-\n", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> problems;
        auto keys = parseSettings(c.text, "k.reg", problems);
        EXPECT_EQ(problems.size(), c.problems);
        auto& values = keys[u"hkey_local_machine\\software\\harklet"];
        if (c.ownerId) {
            EXPECT_EQ(values[u"ownerid"].data, wide(*c.ownerId));
        } else {
            EXPECT_EQ(values.count(u"ownerid"), 0u);
        }
    }
}

TEST(Settings, QueriesFollowTheBufferRules)
{
    harklet::test::TempFolder folder;
    auto file = folder.path() / "s.reg";
    HeadlessSession session(DeviceOptions{.dataFolder = folder.path(), .settingsFile = file});
    EXPECT_FALSE(regOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Harklet")) << "no file, no key";

    std::ofstream(file) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n\"ownerID\"=\"12345\"\n";
    RegistryKeyHandle key = regOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Harklet");
    ASSERT_TRUE(key);
    uint8_t buffer[12];
    uint32_t type = 0, size = sizeof buffer;
    EXPECT_EQ(regQueryValueEx(key.get(), u"ownerID", &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(type, REG_SZ);
    size = 11;
    EXPECT_EQ(regQueryValueEx(key.get(), u"ownerID", &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(regQueryValueEx(key.get(), u"missing", &type, buffer, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(regOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other"));
}

TEST(Settings, HexBytesAreOneOrTwoDigitsBetweenCommas)
{
    struct Case {
        const char* value;
        std::optional<std::vector<uint8_t>> bytes; // none: a problem
    };
    const Case cases[] = {
        {"hex:", std::vector<uint8_t>{}},
        {"hex:1,ab, C", std::vector<uint8_t>{0x01, 0xAB, 0x0C}},
        {"hex:0 1,F f", std::vector<uint8_t>{0x01, 0xFF}},
        {"hex:01,02,", std::vector<uint8_t>{0x01, 0x02}},
        {"hex:,01", std::nullopt},
        {"hex:01,,02", std::nullopt},
        {"hex:123", std::nullopt},
        {"hex:0g", std::nullopt},
        {"hex:,", std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<std::string> problems;
        auto keys = parseSettings(std::string("[HKLM\\SOFTWARE\\Harklet]\n\"v\"=") + c.value + "\n", "h.reg", problems);
        auto& values = keys[u"hkey_local_machine\\software\\harklet"];
        if (!c.bytes) {
            EXPECT_EQ(problems.size(), 1u) << c.value;
            EXPECT_EQ(values.count(u"v"), 0u) << c.value;
            continue;
        }
        EXPECT_TRUE(problems.empty()) << c.value;
        EXPECT_EQ(values[u"v"].data, *c.bytes) << c.value;
    }
}

TEST(Settings, AUtf16FileWithItsByteOrderMarkReadsAsUtf8Does)
{
    // What a registry editor exports: UTF-16LE, a byte-order mark, CR LF.
    std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n"
                          u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\r\n"
                          u"\"ownerID\"=\"M\u00fcller \U0001F3B5\"\r\n"
                          u"\"connLingerTime\"=dword:00000003\r\n";
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes += char(c & 0xFF);
        bytes += char(c >> 8);
    }
    std::vector<std::string> problems;
    auto keys = parseSettings(bytes, "u.reg", problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    auto& values = keys[u"hkey_local_machine\\software\\harklet"];
    EXPECT_EQ(values[u"ownerid"].data, wide(u"M\u00fcller \U0001F3B5"));
    EXPECT_EQ(values[u"connlingertime"].data, (std::vector<uint8_t>{3, 0, 0, 0}));
}

TEST(Settings, ManyContinuationLinesMakeOneValueAndKeepTheLineCount)
{
    constexpr int LINES = 5000;
    std::string text = "[HKLM\\SOFTWARE\\Harklet]\n\"raw\"=hex:";
    for (int i = 0; i < LINES; ++i)
        text += "  " + std::string(i % 2 ? "ab" : "01") + ", \\  \r\n";
    text += "  ff\n\"bad\"=dword:\n";
    std::vector<std::string> problems;
    auto keys = parseSettings(text, "c.reg", problems);
    std::vector<uint8_t> expected;
    for (int i = 0; i < LINES; ++i)
        expected.push_back(i % 2 ? 0xAB : 0x01);
    expected.push_back(0xFF);
    EXPECT_EQ(keys[u"hkey_local_machine\\software\\harklet"][u"raw"].data, expected);
    ASSERT_EQ(problems.size(), 1u);
    // Line 1 is the key, lines 2 to LINES + 2 the value, then the bad one.
    EXPECT_NE(problems[0].find("line " + std::to_string(LINES + 3) + ":"), std::string::npos) << problems[0];
}

// A file that is no settings file is refused in one line and gives no keys.
TEST(Settings, AFolderAnEndlessDeviceAndAnOversizedFileAreRefusedInOneLine)
{
    harklet::test::TempFolder folder;
    auto oversized = folder.path() / "big.reg";
    {
        std::ofstream out(oversized);
        out << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n";
        out << std::string(MAX_SETTINGS_BYTES, ';');
    }
    auto exact = folder.path() / "exact.reg";
    {
        std::string head = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n;";
        std::ofstream(exact) << head << std::string(MAX_SETTINGS_BYTES - head.size(), ' ');
    }
    struct Case {
        std::filesystem::path file;
        const char* problem; // none: the file is read
    };
    const Case cases[] = {
        {folder.path(), "is a folder"},
        {"/dev/zero", "larger than 1 MB"},
        {oversized, "larger than 1 MB"},
        {exact, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> problems;
        setSettingsProblemHandler([&](const std::string& p) { problems.push_back(p); });
        HeadlessSession session(DeviceOptions{.dataFolder = folder.path(), .settingsFile = c.file});
        RegistryKeyHandle key = regOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Harklet");
        setSettingsProblemHandler(nullptr);
        if (!c.problem) {
            EXPECT_TRUE(key) << c.file;
            EXPECT_TRUE(problems.empty()) << c.file;
            continue;
        }
        EXPECT_FALSE(key) << c.file;
        ASSERT_EQ(problems.size(), 1u) << c.file;
        EXPECT_NE(problems[0].find(c.file.string()), std::string::npos) << problems[0];
        EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    }
}

} // namespace
