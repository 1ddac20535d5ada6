// The Range header of a file request: one range of bytes, or the whole file
// (no header, a malformed one, or several ranges, which are answered with
// the whole file as HTTP allows), or a range that lies past the file's end.
#pragma once

#include <cstdint>
#include <string_view>

namespace harklet::server {

struct ByteRange {
    enum Kind { Whole, One, Unsatisfiable } kind = Whole;
    uint64_t first = 0;
    uint64_t last = 0; // inclusive
};

ByteRange parseRange(std::string_view header, uint64_t size);

} // namespace harklet::server
