// Feeds arbitrary bytes to the reply parser as a received body and checks what
// it makes: every value lies inside the body, and a reply without a zero byte
// and three more behind it gives no tag.
#include "id/ReplyParser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the received bytes, so a read past them is an
    // address-sanitizer error.
    std::vector<char> bytes(data, data + size);
    std::string_view body(bytes.data(), bytes.size());
    harklet::TagPointer tag = harklet::parseReplyText(body, 7);
    if (!tag)
        return 0;
    const void* zero = std::memchr(data, 0, size);
    if (!zero || size - (static_cast<const uint8_t*>(zero) - data) < 4)
        abort();
    for (const std::string* value : {&tag->albumArtUrl, &tag->wallpaperUrl, &tag->ringerUrl, &tag->smsMessage,
                                     &tag->recommendUrl, &tag->fullSongUrl})
        if (value->size() > size || value->find('\0') != std::string::npos)
            abort();
    if (tag->number != 7 || tag->albumArt || tag->albumArtSize != 0)
        abort();
    return 0;
}
