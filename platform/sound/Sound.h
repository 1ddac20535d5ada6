// Sound playback of the program's WAVE resources (PlaySoundW).
#pragma once

#include "platform/resources/Resources.h"

#include <string_view>

namespace platform {

constexpr uint32_t SND_SYNC = 0x0000;
constexpr uint32_t SND_ASYNC = 0x0001;
constexpr uint32_t SND_RESOURCE = 0x00040004;

// Plays the sound resource named "#<id>" of the module; only resources played
// asynchronously are supported. None as the name stops the current sound.
bool playSound(const char16_t* name, Instance instance, uint32_t flags);

} // namespace platform
