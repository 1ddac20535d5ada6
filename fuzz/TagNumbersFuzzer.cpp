// Feeds arbitrary bytes to the numbering of tags: the first byte says how many
// of the next bytes are the counter file nexttag.num, the rest are the names
// of stored .dat files, one a line. The number of each name must be what
// strtol reads (clamped to 32 bits, -1 for none), and the new tag's number
// must be none of the stored files' numbers.
#include "core/DataFolder.h"
#include "platform/backends/headless/HeadlessBackend.h"
#include "platform/text/Utf.h"
#include "tags/TagStore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int32_t strtolNumber(const std::string& name)
{
    const char* begin = name.c_str();
    char* end = nullptr;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin)
        return -1;
    return int32_t(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

const fs::path& folder()
{
    static const fs::path path = fs::temp_directory_path() / ("harklet-fuzz-tags-" + std::to_string(::getpid()));
    return path;
}

} // namespace

// The headless device, needed for its data folder, loads fontconfig, whose
// caches are never freed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto session = [] {
        fs::create_directories(folder());
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(folder(), ec);
        });
        return std::make_unique<platform::HeadlessSession>(
            platform::DeviceOptions{.dataFolder = folder(),
                                    .settingsFile = folder() / "settings.reg",
                                    .dataFolderOnDevice = std::u16string(harklet::DATA_FOLDER)});
    }();
    if (size == 0)
        return 0;
    for (const auto& entry : fs::directory_iterator(folder()))
        fs::remove_all(entry.path());

    const size_t counterBytes = std::min<size_t>(data[0] % 8, size - 1);
    std::ofstream(folder() / "nexttag.num", std::ios::binary)
        .write(reinterpret_cast<const char*>(data + 1), std::streamsize(counterBytes));
    std::vector<std::string> names;
    std::string rest(reinterpret_cast<const char*>(data + 1 + counterBytes), size - 1 - counterBytes);
    for (size_t start = 0; start <= rest.size() && names.size() < 6;) {
        size_t end = std::min(rest.find('\n', start), rest.size());
        std::string name = rest.substr(start, std::min<size_t>(end - start, 60));
        start = end + 1;
        std::replace(name.begin(), name.end(), '/', '_');
        std::replace(name.begin(), name.end(), '\0', '_');
        name += ".dat";
        std::ofstream(folder() / name, std::ios::binary);
        if (fs::exists(folder() / name))
            names.push_back(name);
    }

    const int32_t next = harklet::TagStore::nextTagNumber();
    std::vector<int32_t> numbers;
    for (const std::string& name : names) {
        const int32_t number = harklet::TagStore::parseTagNumber(platform::utf8ToUtf16(name));
        if (number != strtolNumber(name))
            abort();
        numbers.push_back(number);
    }
    for (int32_t number : numbers)
        if (number >= 0 && number == next)
            abort();
    return 0;
}
