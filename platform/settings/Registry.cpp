#include "platform/settings/Registry.h"

#include "platform/device/Device.h"
#include "platform/text/Utf.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace platform {

namespace {

std::u16string lower(std::u16string_view s)
{
    std::u16string out(s);
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return out;
}

// "HKEY_LOCAL_MACHINE\SOFTWARE\Harklet" and "HKLM\..." name the same key.
std::u16string normaliseKey(std::u16string_view path)
{
    std::u16string p = lower(path);
    while (!p.empty() && p.back() == u'\\')
        p.pop_back();
    if (p.starts_with(u"hklm\\"))
        p = u"hkey_local_machine\\" + p.substr(5);
    if (p.starts_with(u"hkcu\\"))
        p = u"hkey_current_user\\" + p.substr(5);
    return p;
}

std::u16string rootName(RootKey root)
{
    return root == RootKey::LOCAL_MACHINE ? u"hkey_local_machine" : u"hkey_current_user";
}

std::string trim(std::string_view s)
{
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string_view::npos)
        return {};
    size_t b = s.find_last_not_of(" \t\r");
    return std::string(s.substr(a, b - a + 1));
}

// A quoted string at the start of s, with \\ and \" escapes; the rest follows in rest.
bool readQuoted(std::string_view s, std::string& out, std::string_view& rest)
{
    if (s.empty() || s[0] != '"')
        return false;
    out.clear();
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            out += s[++i];
        } else if (s[i] == '"') {
            rest = s.substr(i + 1);
            return true;
        } else {
            out += s[i];
        }
    }
    return false;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "01,ab, 2" : bytes of one or two hexadecimal digits separated by commas,
// blanks anywhere, a comma at the end allowed; nothing at all is no bytes.
bool readHexBytes(std::string_view s, std::vector<uint8_t>& out)
{
    out.clear();
    out.reserve(s.size() / 3 + 1);
    int value = 0;
    int digits = 0;
    for (char c : s) {
        if (c == ' ' || c == '\t')
            continue;
        if (c == ',') {
            if (digits == 0)
                return false;
            out.push_back(uint8_t(value));
            value = digits = 0;
            continue;
        }
        int d = hexDigit(c);
        if (d < 0 || ++digits > 2)
            return false;
        value = value * 16 + d;
    }
    if (digits > 0)
        out.push_back(uint8_t(value));
    return true;
}

std::vector<uint8_t> utf16Bytes(const std::string& utf8)
{
    std::u16string wide = utf8ToUtf16(utf8);
    std::vector<uint8_t> bytes;
    for (char16_t c : wide) {
        bytes.push_back(uint8_t(c & 0xFF));
        bytes.push_back(uint8_t(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// The value part of a line: "text", dword:N, hex:..., hex(T):...
bool parseValue(std::string_view s, RegistryValue& value, std::string& problem)
{
    std::string quoted;
    std::string_view rest;
    if (s.starts_with("\"")) {
        if (!readQuoted(s, quoted, rest) || !trim(rest).empty()) {
            problem = "unterminated or malformed string";
            return false;
        }
        value = RegistryValue{REG_SZ, utf16Bytes(quoted)};
        return true;
    }
    if (s.starts_with("dword:")) {
        std::string digits = trim(s.substr(6));
        if (digits.empty() || digits.size() > 8 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            problem = "a dword needs 1 to 8 hexadecimal digits";
            return false;
        }
        uint32_t n = uint32_t(std::stoul(digits, nullptr, 16));
        value = RegistryValue{REG_DWORD, {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}};
        return true;
    }
    uint32_t type = REG_BINARY;
    std::string_view bytes;
    if (s.starts_with("hex:")) {
        bytes = s.substr(4);
    } else if (s.starts_with("hex(")) {
        size_t close = s.find("):");
        std::string t = close == std::string_view::npos ? "" : std::string(s.substr(4, close - 4));
        if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            problem = "malformed hex(type) value";
            return false;
        }
        type = uint32_t(std::stoul(t, nullptr, 16));
        bytes = s.substr(close + 2);
    } else {
        problem = "a value is a \"string\", dword:XXXXXXXX or hex:XX,XX,...";
        return false;
    }
    std::vector<uint8_t> data;
    if (!readHexBytes(bytes, data)) {
        problem = "hex bytes are two hexadecimal digits separated by commas";
        return false;
    }
    value = RegistryValue{type, std::move(data)};
    return true;
}

// Drops the blanks at the end of line and then a final backslash, if there is
// one; says whether there was. Works in place, so joining many continuation
// lines stays linear in the text's length.
bool takeContinuation(std::string& line)
{
    size_t end = line.find_last_not_of(" \t\r");
    line.resize(end == std::string::npos ? 0 : end + 1);
    if (line.empty() || line.back() != '\\')
        return false;
    line.pop_back();
    return true;
}

// Registry editors export UTF-16LE with a byte-order mark; the parser reads UTF-8.
std::string utf8Text(std::string_view text)
{
    if (text.size() < 2 || uint8_t(text[0]) != 0xFF || uint8_t(text[1]) != 0xFE)
        return std::string(text);
    std::u16string units((text.size() - 2) / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = char16_t(uint8_t(text[2 + 2 * i]) | (uint8_t(text[3 + 2 * i]) << 8));
    return utf16ToUtf8(units);
}

// The file's bytes, or none with the reason in problems: a folder, a file that
// cannot be read, or one larger than any settings file needs to be.
std::optional<std::string> readSettingsFile(const std::string& file, const struct stat& info,
                                            std::vector<std::string>& problems)
{
    if (S_ISDIR(info.st_mode)) {
        problems.push_back("settings file " + file + ": is a folder, not a file; defaults apply");
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        problems.push_back("settings file " + file + ": cannot be read; defaults apply");
        return std::nullopt;
    }
    // Read by size, not by the size stat gives: a device such as /dev/zero has none.
    std::string text(MAX_SETTINGS_BYTES + 1, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    if (text.size() > MAX_SETTINGS_BYTES) {
        problems.push_back("settings file " + file + ": larger than 1 MB, not read; defaults apply");
        return std::nullopt;
    }
    if (in.bad()) {
        problems.push_back("settings file " + file + ": cannot be read; defaults apply");
        return std::nullopt;
    }
    return text;
}

struct SettingsCache {
    std::mutex lock;
    std::string file;
    bool seen = false;
    timespec modified{};
    off_t size = -1;
    std::map<std::u16string, std::map<std::u16string, RegistryValue>> keys;
    // The settings of a wrong type already reported for this version of the file.
    std::set<std::u16string> wrongTypesReported;
    std::function<void(const std::string&)> problemHandler;
};

SettingsCache& cache()
{
    static SettingsCache c;
    return c;
}

// The keys of the settings file, read again when the file changed.
std::map<std::u16string, RegistryValue> keyValues(const std::u16string& key, bool& exists)
{
    SettingsCache& c = cache();
    std::lock_guard guard(c.lock);
    std::string file = Device::current().settingsFile().string();
    struct stat info {};
    bool present = !file.empty() && ::stat(file.c_str(), &info) == 0;
    bool changed = file != c.file || !c.seen || present != (c.size >= 0) ||
                   (present && (info.st_size != c.size || info.st_mtim.tv_sec != c.modified.tv_sec ||
                                info.st_mtim.tv_nsec != c.modified.tv_nsec));
    if (changed) {
        c.file = file;
        c.seen = true;
        c.size = present ? info.st_size : -1;
        c.modified = present ? info.st_mtim : timespec{};
        c.keys.clear();
        c.wrongTypesReported.clear();
        std::vector<std::string> problems;
        if (present)
            if (std::optional<std::string> text = readSettingsFile(file, info, problems))
                c.keys = parseSettings(*text, file, problems);
        if (c.problemHandler)
            for (const auto& p : problems)
                c.problemHandler(p);
    }
    auto found = c.keys.find(key);
    exists = found != c.keys.end();
    return exists ? found->second : std::map<std::u16string, RegistryValue>{};
}

} // namespace

std::map<std::u16string, std::map<std::u16string, RegistryValue>>
parseSettings(std::string_view text, const std::string& fileName, std::vector<std::string>& problems)
{
    std::map<std::u16string, std::map<std::u16string, RegistryValue>> keys;
    std::map<std::u16string, RegistryValue>* current = nullptr;
    std::istringstream lines{utf8Text(text)};
    std::string line;
    int number = 0;
    auto report = [&](int at, const std::string& what) {
        problems.push_back("settings file " + fileName + ", line " + std::to_string(at) + ": " + what +
                           "; the value is ignored");
    };
    while (std::getline(lines, line)) {
        int first = ++number;
        // A backslash at the end of a line continues it (long hex values).
        std::string more;
        while (takeContinuation(line) && std::getline(lines, more)) {
            ++number;
            line += trim(more);
        }
        if (first == 1 && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        std::string s = trim(line);
        if (s.empty() || s[0] == ';' || s[0] == '#' || s == "REGEDIT4" || s.starts_with("Windows Registry Editor"))
            continue;
        if (s[0] == '[') {
            if (s.back() != ']' || s.size() < 3) {
                report(first, "a key line is [KEY\\PATH]");
                current = nullptr;
                continue;
            }
            current = &keys[normaliseKey(utf8ToUtf16(s.substr(1, s.size() - 2)))];
            continue;
        }
        std::string name;
        std::string_view rest;
        if (s[0] == '@') {
            rest = std::string_view(s).substr(1);
        } else if (!readQuoted(s, name, rest)) {
            report(first, "expected \"name\"=value");
            continue;
        }
        std::string after = trim(rest);
        if (after.empty() || after[0] != '=') {
            report(first, "expected = after the value's name");
            continue;
        }
        if (!current) {
            report(first, "a value outside any [key]");
            continue;
        }
        std::string valueText = trim(std::string_view(after).substr(1));
        if (valueText == "-") {
            current->erase(lower(utf8ToUtf16(name)));
            continue;
        }
        RegistryValue value;
        std::string problem;
        if (!parseValue(valueText, value, problem)) {
            report(first, problem);
            continue;
        }
        (*current)[lower(utf8ToUtf16(name))] = std::move(value);
    }
    return keys;
}

const RegistryValue* RegistryKey::find(std::u16string_view name) const
{
    auto it = values_.find(lower(name));
    return it == values_.end() ? nullptr : &it->second;
}

RegistryKeyHandle regOpenKeyEx(RootKey root, std::u16string_view subKey)
{
    bool exists = false;
    auto values = keyValues(normaliseKey(rootName(root) + u"\\" + std::u16string(subKey)), exists);
    if (!exists)
        return nullptr;
    return std::make_unique<RegistryKey>(std::move(values));
}

int32_t regQueryValueEx(const RegistryKey* key, std::u16string_view name, uint32_t* type, uint8_t* data, uint32_t* size)
{
    if (!key)
        return ERROR_INVALID_HANDLE;
    const RegistryValue* value = key->find(name);
    if (!value)
        return ERROR_FILE_NOT_FOUND;
    if (type)
        *type = value->type;
    uint32_t length = uint32_t(value->data.size());
    if (data && size && *size < length) {
        *size = length;
        return ERROR_MORE_DATA;
    }
    if (data)
        std::memcpy(data, value->data.data(), length);
    if (size)
        *size = length;
    return ERROR_SUCCESS;
}

// A type as the settings file writes it.
std::string typeName(uint32_t type)
{
    switch (type) {
    case REG_SZ: return "a string";
    case REG_DWORD: return "a dword";
    case REG_BINARY: return "hex bytes";
    default: return "hex(" + std::to_string(type) + ") bytes";
    }
}

int32_t regQuerySetting(const RegistryKey* key, std::u16string_view name, uint32_t expectedType, uint8_t* data,
                        uint32_t* size)
{
    uint32_t type = REG_NONE;
    int32_t status = regQueryValueEx(key, name, &type, nullptr, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    if (type == expectedType)
        return regQueryValueEx(key, name, nullptr, data, size);

    SettingsCache& c = cache();
    std::lock_guard guard(c.lock);
    if (c.wrongTypesReported.insert(lower(name)).second && c.problemHandler)
        c.problemHandler("settings file " + c.file + ": the value \"" + utf16ToUtf8(name) + "\" is " + typeName(type) +
                         ", but it takes " + typeName(expectedType) + "; its default applies");
    return ERROR_FILE_NOT_FOUND;
}

void setSettingsProblemHandler(std::function<void(const std::string&)> handler)
{
    std::lock_guard guard(cache().lock);
    cache().problemHandler = std::move(handler);
    cache().seen = false; // report the current file's problems to the new handler
}

} // namespace platform
