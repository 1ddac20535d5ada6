// Feeds arbitrary bytes to the song.ini reader, and their first line to the
// "Artist - Title" file-name reader as a file's name: fields come out valid
// UTF-8, trimmed and within the field bound, and a file name always gives a
// title.
#include "server/catalogue/TagReader.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "FieldChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkFields(harklet::server::TagReader::parseSongIni(text), false);
    // A file name: no slash, no zero byte, not empty.
    std::string name(text.substr(0, text.find('\n')));
    for (char& c : name)
        if (c == '/' || c == '\0')
            c = '_';
    if (!name.empty() && name != "." && name != "..")
        checkFields(harklet::server::TagReader::parseFileName(name), true);
    return 0;
}
