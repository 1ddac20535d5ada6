// The small web pages behind the reply's links, for the phone's browser: the
// full song with a player, and the catalogue's other tracks by the same
// artist or on the same album. Every text from the catalogue is escaped.
#pragma once

#include "server/catalogue/Catalogue.h"

#include <string>
#include <string_view>
#include <vector>

namespace harklet::server {

class LinkPages {
public:
    static std::string escapeHtml(std::string_view text);

    // The track with its cover and a player of the whole file (/audio/ID).
    static std::string fullSong(const Track& track);
    // The related tracks, each linking to its own full-song page.
    static std::string recommend(const Track& track, const std::vector<Track>& related);
    // A page for a missing track or a route that does not exist.
    static std::string notFound();
};

} // namespace harklet::server
