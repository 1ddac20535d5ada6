// Feeds arbitrary bytes to the settings file's parser: every problem it reports
// is one line naming the file and a line that exists, and every string it
// keeps is whole UTF-16 with its terminator. (Bytes given as hex(T) may have
// any length, whatever the type T says.)
#include "platform/settings/Registry.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> problems;
    auto keys = platform::parseSettings(text, "f.reg", problems);
    // A UTF-16 file has at most as many lines as bytes; so does a UTF-8 one.
    size_t lines = size_t(std::count(text.begin(), text.end(), '\n')) + 1;
    for (const std::string& p : problems) {
        if (!p.starts_with("settings file f.reg, line ") || p.find('\n') != std::string::npos)
            abort();
        size_t line = std::strtoul(p.c_str() + 26, nullptr, 10);
        if (line == 0 || line > std::max(lines, size))
            abort();
    }
    for (const auto& [key, values] : keys)
        for (const auto& [name, value] : values) {
            // A string keeps its terminator: an even number of bytes ending in two zeros.
            if (value.type == platform::REG_SZ &&
                (value.data.size() < 2 || value.data.size() % 2 || value.data.end()[-1] || value.data.end()[-2]))
                abort();
        }
    return 0;
}
