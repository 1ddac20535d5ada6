// "bytes=A-B", "bytes=A-" and "bytes=-N" (the last N bytes); an end past the
// file is cut to the file, a start past it cannot be served.
#include "server/http/ByteRange.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace harklet::server {

namespace {

// A run of digits; UINT64_MAX for one too long to hold, none for anything else.
std::optional<uint64_t> number(std::string_view text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc::result_out_of_range ? UINT64_MAX : value;
}

} // namespace

ByteRange parseRange(std::string_view header, uint64_t size)
{
    ByteRange whole;
    constexpr std::string_view UNIT = "bytes=";
    if (header.size() < UNIT.size() || !std::equal(UNIT.begin(), UNIT.end(), header.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        return whole;
    std::string_view spec = header.substr(UNIT.size());
    while (!spec.empty() && (spec.front() == ' ' || spec.front() == '\t'))
        spec.remove_prefix(1);
    while (!spec.empty() && (spec.back() == ' ' || spec.back() == '\t'))
        spec.remove_suffix(1);
    size_t dash = spec.find('-');
    if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos)
        return whole;
    std::string_view from = spec.substr(0, dash), to = spec.substr(dash + 1);
    ByteRange range{ByteRange::One};
    if (from.empty()) { // the last N bytes
        auto suffix = number(to);
        if (!suffix)
            return whole;
        if (*suffix == 0 || size == 0)
            return {ByteRange::Unsatisfiable};
        range.first = size - std::min(*suffix, size);
        range.last = size - 1;
        return range;
    }
    auto first = number(from);
    auto last = to.empty() ? std::optional<uint64_t>(UINT64_MAX) : number(to);
    if (!first || !last || *last < *first)
        return whole;
    if (*first >= size)
        return {ByteRange::Unsatisfiable};
    range.first = *first;
    range.last = std::min(*last, size - 1);
    return range;
}

} // namespace harklet::server
