// Feeds arbitrary bytes to the album.json reader: as JSON alone, and as the
// album description of a track, whose fields must come out valid UTF-8,
// trimmed and within the field bound.
#include "server/catalogue/JsonValue.h"
#include "server/catalogue/TagReader.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "FieldChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = harklet::server::JsonValue::parse(text)) {
        value->firstText({"title", "album", "name"});
        if (const auto* tracks = value->member("tracks"))
            for (const auto& entry : tracks->elements())
                entry.firstText({"filename", "file", "path"});
    }
    checkFields(harklet::server::TagReader::parseAlbumJson(text, "Menu.ogg"), false);
    return 0;
}
