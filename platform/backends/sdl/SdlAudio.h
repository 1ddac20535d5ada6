// SDL's audio subsystem, started by the first sound or the first recording
// rather than with the window, so that its drivers and the sound server's
// client libraries are mapped only by runs that use sound.
#pragma once

namespace platform {

// SDL_InitSubSystem(SDL_INIT_AUDIO) and SDL_QuitSubSystem, one thread at a
// time: the first sound (window thread) and the first recording (its own
// thread) start together, and SDL's initialisation is not safe for that.
// True when audio is ready; each true result is given back with releaseAudio.
bool acquireAudio();
void releaseAudio();

} // namespace platform
