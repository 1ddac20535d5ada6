// Serialises the audio subsystem's start and end; SDL counts the references.
#include "platform/backends/sdl/SdlAudio.h"

#include <SDL.h>

#include <mutex>

namespace platform {

namespace {

std::mutex& audioLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

bool acquireAudio()
{
    std::lock_guard guard(audioLock());
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

void releaseAudio()
{
    std::lock_guard guard(audioLock());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

} // namespace platform
