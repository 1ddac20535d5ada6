#include "platform/backends/sdl/SdlBackend.h"

#include "platform/window/Messages.h"

#include <SDL.h>

#include <cstdlib>
#include <ctime>

namespace platform {

struct SdlBackend::State {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    int32_t textureWidth = 0;
    int32_t textureHeight = 0;
    int32_t zoom = 1;
    uint32_t wakeEvent = 0;
    SDL_AudioDeviceID audio = 0;
    SDL_AudioSpec audioFormat{};
    bool audioTried = false;
};

namespace {

// Desktop keys and the phone keys they stand for.
uint32_t virtualKeyOf(SDL_Keycode key)
{
    switch (key) {
    case SDLK_F1: return VK_F1;
    case SDLK_F2: return VK_F2;
    case SDLK_F3: return VK_F3;
    case SDLK_ESCAPE: return VK_ESCAPE;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return VK_RETURN;
    case SDLK_LEFT: return VK_LEFT;
    case SDLK_RIGHT: return VK_RIGHT;
    case SDLK_UP: return VK_UP;
    case SDLK_DOWN: return VK_DOWN;
    case SDLK_BACKSPACE: return VK_BACK;
    case SDLK_DELETE: return VK_DELETE;
    case SDLK_CLEAR: return VK_CLEAR;
    case SDLK_PERIOD:
    case SDLK_KP_PERIOD: return VK_OEM_PERIOD;
    case SDLK_VOLUMEUP:
    case SDLK_PAGEUP: return VK_VOLUME_UP;
    case SDLK_VOLUMEDOWN:
    case SDLK_PAGEDOWN: return VK_VOLUME_DOWN;
    default: break;
    }
    if (key >= SDLK_0 && key <= SDLK_9)
        return VK_0 + uint32_t(key - SDLK_0);
    if (key >= SDLK_KP_1 && key <= SDLK_KP_9)
        return VK_0 + 1 + uint32_t(key - SDLK_KP_1);
    if (key == SDLK_KP_0)
        return VK_0;
    return 0;
}

} // namespace

std::unique_ptr<SdlBackend> SdlBackend::create(int32_t displayWidth, int32_t displayHeight, int32_t zoom,
                                               std::string& error)
{
    // The program handles SIGINT and SIGTERM itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    auto set = [](const char* variable) { return std::getenv(variable) && *std::getenv(variable); };
    if (!set("SDL_VIDEODRIVER")) {
        if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
            error = "no display (DISPLAY and WAYLAND_DISPLAY are not set)";
            return nullptr;
        }
        if (!set("WAYLAND_DISPLAY"))
            SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    }
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        error = SDL_GetError();
        return nullptr;
    }
    // Without a display SDL falls back to drawing nowhere; that is no window.
    std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if ((driver == "offscreen" || driver == "dummy") && !std::getenv("SDL_VIDEODRIVER")) {
        error = "no display";
        SDL_Quit();
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->zoom = zoom;
    state->window = SDL_CreateWindow("Harklet", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, displayWidth * zoom,
                                     displayHeight * zoom, SDL_WINDOW_SHOWN);
    if (!state->window) {
        error = SDL_GetError();
        SDL_Quit();
        return nullptr;
    }
    state->renderer = SDL_CreateRenderer(state->window, -1, 0);
    if (!state->renderer) {
        error = SDL_GetError();
        SDL_DestroyWindow(state->window);
        SDL_Quit();
        return nullptr;
    }
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    state->wakeEvent = SDL_RegisterEvents(1);
    return std::unique_ptr<SdlBackend>(new SdlBackend(std::move(state)));
}

SdlBackend::SdlBackend(std::unique_ptr<State> state) : state_(std::move(state)) {}

SdlBackend::~SdlBackend()
{
    if (state_->audio)
        SDL_CloseAudioDevice(state_->audio);
    if (state_->texture)
        SDL_DestroyTexture(state_->texture);
    SDL_DestroyRenderer(state_->renderer);
    SDL_DestroyWindow(state_->window);
    SDL_Quit();
}

int64_t SdlBackend::now() { return int64_t(SDL_GetTicks64()); }

int32_t SdlBackend::minuteOfDay()
{
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    return local.tm_hour * 60 + local.tm_min;
}

void SdlBackend::sleep(int64_t milliseconds) { SDL_Delay(uint32_t(milliseconds)); }

namespace {

void translate(const SDL_Event& e, int32_t zoom, uint32_t wakeEvent, std::vector<InputEvent>& events)
{
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        if (e.key.keysym.sym == SDLK_F12) {
            if (e.type == SDL_KEYUP)
                events.push_back(InputEvent{InputEvent::Kind::Rotate});
            return;
        }
        uint32_t vk = virtualKeyOf(e.key.keysym.sym);
        if (vk)
            events.push_back(
                InputEvent{e.type == SDL_KEYDOWN ? InputEvent::Kind::KeyDown : InputEvent::Kind::KeyUp, vk});
        return;
    }
    case SDL_MOUSEBUTTONUP:
        if (e.button.button == SDL_BUTTON_LEFT)
            events.push_back(InputEvent{InputEvent::Kind::Tap, 0, e.button.x / zoom, e.button.y / zoom});
        return;
    case SDL_QUIT:
        events.push_back(InputEvent{InputEvent::Kind::Close});
        return;
    default:
        return;
    }
}

} // namespace

void SdlBackend::wait(std::optional<int64_t> deadline, std::vector<InputEvent>& events)
{
    // Wake at the next minute at the latest, so that the status bar's clock moves on.
    int64_t timeout = 60000 - int64_t(std::time(nullptr) % 60) * 1000;
    if (deadline)
        timeout = std::min(timeout, std::max<int64_t>(*deadline - now(), 0));
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, int(timeout))) {
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_EXPOSED && state_->texture) {
            SDL_RenderCopy(state_->renderer, state_->texture, nullptr, nullptr);
            SDL_RenderPresent(state_->renderer);
        }
        translate(e, state_->zoom, state_->wakeEvent, events);
    }
    poll(events);
}

void SdlBackend::poll(std::vector<InputEvent>& events)
{
    SDL_Event e;
    while (SDL_PollEvent(&e))
        translate(e, state_->zoom, state_->wakeEvent, events);
}

void SdlBackend::wake()
{
    SDL_Event e{};
    e.type = state_->wakeEvent;
    SDL_PushEvent(&e);
}

void SdlBackend::present(const Bitmap& display)
{
    if (display.width() != state_->textureWidth || display.height() != state_->textureHeight) {
        if (state_->texture)
            SDL_DestroyTexture(state_->texture);
        state_->texture = SDL_CreateTexture(state_->renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING,
                                            display.width(), display.height());
        state_->textureWidth = display.width();
        state_->textureHeight = display.height();
        SDL_SetWindowSize(state_->window, display.width() * state_->zoom, display.height() * state_->zoom);
    }
    if (!state_->texture)
        return;
    SDL_UpdateTexture(state_->texture, nullptr, display.pixels().data(), display.width() * int(sizeof(Pixel)));
    SDL_RenderClear(state_->renderer);
    SDL_RenderCopy(state_->renderer, state_->texture, nullptr, nullptr);
    SDL_RenderPresent(state_->renderer);
}

void SdlBackend::applicationShown(bool raise)
{
    if (SDL_GetWindowFlags(state_->window) & SDL_WINDOW_MINIMIZED)
        SDL_RestoreWindow(state_->window);
    if (raise)
        SDL_RaiseWindow(state_->window);
}

// The program went to the background: the desktop window goes with it.
void SdlBackend::applicationHidden() { SDL_MinimizeWindow(state_->window); }

void SdlBackend::setTitle(const std::string& title) { SDL_SetWindowTitle(state_->window, title.c_str()); }

void SdlBackend::setIcon(const Bitmap& icon)
{
    SDL_Surface* surface =
        SDL_CreateRGBSurfaceWithFormatFrom(const_cast<Pixel*>(icon.pixels().data()), icon.width(), icon.height(), 32,
                                           icon.width() * int(sizeof(Pixel)), SDL_PIXELFORMAT_RGB888);
    if (!surface)
        return;
    SDL_SetWindowIcon(state_->window, surface);
    SDL_FreeSurface(surface);
}

void SdlBackend::playSound(std::span<const uint8_t> wave)
{
    // Sound output starts with the first sound, so that a machine without
    // one hears of it only when there is something to play.
    if (!state_->audioTried) {
        state_->audioTried = true;
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
            SDL_Log("no sound output: %s", SDL_GetError());
    }
    SDL_AudioSpec format{};
    Uint8* samples = nullptr;
    Uint32 length = 0;
    SDL_RWops* in = SDL_RWFromConstMem(wave.data(), int(wave.size()));
    if (!in || !SDL_LoadWAV_RW(in, 1, &format, &samples, &length))
        return;
    if (state_->audio && (format.freq != state_->audioFormat.freq || format.format != state_->audioFormat.format ||
                          format.channels != state_->audioFormat.channels)) {
        SDL_CloseAudioDevice(state_->audio);
        state_->audio = 0;
    }
    if (!state_->audio) {
        state_->audio = SDL_OpenAudioDevice(nullptr, 0, &format, nullptr, 0);
        state_->audioFormat = format;
    }
    if (state_->audio) {
        SDL_ClearQueuedAudio(state_->audio);
        SDL_QueueAudio(state_->audio, samples, length);
        SDL_PauseAudioDevice(state_->audio, 0);
    }
    SDL_FreeWAV(samples);
}

void SdlBackend::stopSound()
{
    if (state_->audio)
        SDL_ClearQueuedAudio(state_->audio);
}

} // namespace platform
