// Feeds arbitrary bytes to the reading of a tag's .dat file, as load() reads
// them back, and checks that a file that loads is written again byte for byte.
#include "tags/Tag.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void appendWide(std::vector<uint8_t>& out, const std::u16string& text)
{
    for (char16_t unit : text) {
        out.push_back(uint8_t(unit));
        out.push_back(uint8_t(unit >> 8));
    }
    out.insert(out.end(), {0, 0});
}

void appendNarrow(std::vector<uint8_t>& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    harklet::Tag tag;
    tag.artist = u"before";
    if (!tag.readFileBytes(bytes)) {
        if (tag.artist != u"before")
            abort();
        return 0;
    }
    // What was read is a prefix of the bytes: the eight texts in the file's order.
    std::vector<uint8_t> again;
    appendWide(again, tag.album);
    appendWide(again, tag.artist);
    appendWide(again, tag.trackTitle);
    for (const std::string* text :
         {&tag.wallpaperUrl, &tag.ringerUrl, &tag.smsMessage, &tag.recommendUrl, &tag.fullSongUrl})
        appendNarrow(again, *text);
    if (again.size() > bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin()))
        abort();
    return 0;
}
