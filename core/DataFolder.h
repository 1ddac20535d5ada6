// The program's data folder on the phone, where the log, the tags, the shared
// messages' outbox and the waiting recordings live. The platform maps it to a
// folder of this machine (DeviceOptions::dataFolder).
#pragma once

#include <string_view>

namespace harklet {

inline constexpr std::u16string_view DATA_FOLDER = u"\\Application Data\\Harklet";

} // namespace harklet
