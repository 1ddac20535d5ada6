// Derived values and the stored form of the index-side parameters.
#include "server/fingerprint/FingerprintParams.h"

#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

namespace harklet::server {

namespace {

// Converts the millisecond and hertz settings into frames and bins, and guards an index against
// being used with other settings than it was made with. The index-side values are written as text
// when stored, and that text is later compared with the running program's values. Both directions
// go through one table of names and values, so they cover the same fields.
std::string formatFloat(float v)
{
    std::ostringstream out;
    // Nine significant digits tell any two different floats apart, so a changed setting can't hide
    // behind rounding; 300.0f is written as "300".
    out.precision(9);
    out << v;
    return out.str();
}

// The values that shape what the index holds, in a fixed order. Query-side
// and matching values are left out on purpose: tuning them must not make an
// index unusable.
std::vector<std::pair<std::string, std::string>> indexParams(const FingerprintParams& p)
{
    // Adding, renaming or removing a row makes existing indexes differ from this program, as the
    // comparison reports missing and unknown names alike.
    return {
        {"formatVersion", std::to_string(p.formatVersion)},
        {"sampleRate", std::to_string(p.sampleRate)},
        {"windowSize", std::to_string(p.windowSize)},
        {"hop", std::to_string(p.hop)},
        {"bandLowHz", formatFloat(p.bandLowHz)},
        {"bandHighHz", formatFloat(p.bandHighHz)},
        {"peakFrames", std::to_string(p.peakFrames)},
        {"peakBins", std::to_string(p.peakBins)},
        {"indexThresholdDb", formatFloat(p.indexThresholdDb)},
        {"medianMs", std::to_string(p.medianMs)},
        {"indexPeaksPerSecond", std::to_string(p.indexPeaksPerSecond)},
        {"indexFanOut", std::to_string(p.indexFanOut)},
        {"minPairMs", std::to_string(p.minPairMs)},
        {"maxPairMs", std::to_string(p.maxPairMs)},
        {"maxPairBins", std::to_string(p.maxPairBins)},
        {"hashFirstBin", std::to_string(p.hashFirstBin)},
    };
}

} // namespace

// With the default 8 ms frame, 16 ms becomes 2 frames.
uint32_t FingerprintParams::minPairFrames() const { return static_cast<uint32_t>(std::lround(minPairMs / frameMs())); }

// The default 800 ms becomes 100 frames, which fits the 7 bits a hash has for the distance.
uint32_t FingerprintParams::maxPairFrames() const { return static_cast<uint32_t>(std::lround(maxPairMs / frameMs())); }

uint32_t FingerprintParams::lowBin() const
{
    // Rounded up so that the first bin isn't below the band: 300 Hz is bin 38.4, which gives 39,
    // the default hashFirstBin.
    return static_cast<uint32_t>(std::ceil(bandLowHz * windowSize / sampleRate));
}

uint32_t FingerprintParams::highBin() const
{
    // Rounded down to stay inside the band: 3400 Hz is bin 435.2, which gives 435.
    return static_cast<uint32_t>(std::floor(bandHighHz * windowSize / sampleRate));
}

std::string FingerprintParams::serialiseIndexParams() const
{
    std::string text;
    for (const auto& [key, value] : indexParams(*this))
        text += key + "=" + value + "\n";
    return text;
}

std::string FingerprintParams::compareIndexParams(const std::string& stored) const
{
    std::vector<std::pair<std::string, std::string>> theirs;
    std::istringstream in(stored);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        // Lines without '=' are skipped, so a damaged line shows up below as a missing name.
        if (eq != std::string::npos)
            theirs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    for (const auto& [key, value] : indexParams(*this)) {
        // Stays in place when the stored text lacks the name, so an empty text is reported as a
        // missing formatVersion.
        std::string there = "missing";
        for (const auto& [k, v] : theirs)
            if (k == key)
                there = v;
        if (there != value)
            return key + " is " + there + " in the index, " + value + " in this program";
    }
    // The loop above can't see names that only the index has; these are refused too, since the
    // index then depends on a value this program doesn't know.
    for (const auto& [k, v] : theirs) {
        bool known = false;
        for (const auto& [key, value] : indexParams(*this))
            known = known || key == k;
        if (!known)
            return k + " is " + v + " in the index, unknown to this program";
    }
    return {};
}

} // namespace harklet::server
