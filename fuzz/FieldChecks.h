// What every tag field must be, whatever its source held: valid UTF-8, no
// blank at either end, at most 1000 bytes. Aborts otherwise.
#pragma once

#include "server/catalogue/TagReader.h"
#include "server/text/Utf8.h"

#include <cstdlib>

inline void checkField(const std::string& field)
{
    if (field.size() > 1000 || harklet::server::toValidUtf8(field) != field || harklet::server::trimmed(field) != field)
        abort();
}

inline void checkFields(const harklet::server::TrackTags& tags, bool titleNeeded)
{
    for (const std::string* field : {&tags.title, &tags.artist, &tags.album})
        checkField(*field);
    if (titleNeeded && tags.title.empty())
        abort();
}
