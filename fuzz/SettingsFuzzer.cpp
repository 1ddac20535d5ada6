// Feeds arbitrary bytes to the settings file's parser: every problem it reports
// is one line naming the file and a line that exists. (What values it keeps
// may have any bytes: hex(T) gives any bytes any type, as registry files do,
// so the readers of values check sizes themselves.)
#include "platform/settings/Registry.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> problems;
    platform::parseSettings(text, "f.reg", problems);
    // Every line end is a byte 0A, in UTF-8 and in UTF-16LE alike.
    size_t lines = size_t(std::count(text.begin(), text.end(), '\n')) + 1;
    for (const std::string& p : problems) {
        if (!p.starts_with("settings file f.reg, line ") || p.find('\n') != std::string::npos)
            abort();
        size_t line = std::strtoul(p.c_str() + 26, nullptr, 10);
        if (line == 0 || line > lines)
            abort();
    }
    return 0;
}
