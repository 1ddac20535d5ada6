#include "platform/backends/sdl/SdlBackend.h"

#include "platform/backends/sdl/SdlAudio.h"
#include "platform/device/Messages.h"

#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace platform {

struct SdlBackend::State {
    SDL_Window* window = nullptr;
    // The display as last shown, unscaled; the window's own surface gets it
    // scaled by the zoom, in software: no OpenGL and no renderer threads.
    SDL_Surface* frame = nullptr;
    int32_t zoom = 1;
    WindowMode mode = WindowMode::WINDOWED;
    // Where the frame was last shown: its top-left corner in the window and
    // the factor each display pixel was scaled by.
    int32_t left = 0;
    int32_t top = 0;
    int32_t scale = 1;
    uint32_t wakeEvent = 0;
    // The program sent itself to the background; the desktop bringing the
    // window back, or input to it, asks for the front as a second start does.
    bool hiddenByProgram = false;
    SDL_AudioDeviceID audio = 0;
    SDL_AudioSpec audioFormat{};
    bool audioTried = false;

    // Copies the frame to the window, scaled.
    void show();
    // A tap at a point of the window, on the display pixel under it; none on
    // the black border around a full-screen display.
    void tapAt(int32_t x, int32_t y, std::vector<InputEvent>& events) const;
    // One desktop event: input for the device, or the window's own business.
    void handle(const SDL_Event& e, std::vector<InputEvent>& events);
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

// SDL's last error as part of a sentence: without its closing full stop.
std::string sdlError()
{
    std::string text = SDL_GetError();
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

std::unique_ptr<SdlBackend> SdlBackend::create(int32_t displayWidth, int32_t displayHeight, int32_t zoom,
                                               std::string& error, WindowMode mode)
{
    // The program handles SIGINT and SIGTERM itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    auto set = [](const char* variable) { return std::getenv(variable) && *std::getenv(variable); };
    const char* useHeadless = "set DISPLAY, or use --headless";
    if (!set("SDL_VIDEODRIVER")) {
        if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
            error = std::string("cannot open a window: no display (DISPLAY and WAYLAND_DISPLAY are not set); ") +
                    useHeadless;
            return nullptr;
        }
        if (!set("WAYLAND_DISPLAY"))
            SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    }
    // The window's surface is drawn in software, never through OpenGL, which
    // on a machine without a GPU means a software rasteriser and its threads.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // A touch is taken from its finger events alone, not also from the mouse
    // click SDL would make of it.
    SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        error = std::string("cannot open a window: the display cannot be reached (") + sdlError() + "); " + useHeadless;
        return nullptr;
    }
    // Without a display SDL falls back to drawing nowhere; that is no window.
    std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if ((driver == "offscreen" || driver == "dummy") && !std::getenv("SDL_VIDEODRIVER")) {
        error = std::string("cannot open a window: no display; ") + useHeadless;
        SDL_Quit();
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->mode = mode;
    state->zoom = mode == WindowMode::FULLSCREEN ? 1 : zoom;
    state->scale = state->zoom;
    int32_t width = displayWidth * state->zoom;
    int32_t height = displayHeight * state->zoom;
    uint32_t flags = SDL_WINDOW_SHOWN;
    int x = SDL_WINDOWPOS_CENTERED, y = SDL_WINDOWPOS_CENTERED;
    if (mode == WindowMode::FULLSCREEN) {
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
        // Made the screen's size and place from the start: without a window
        // manager nobody else would move or size it.
        SDL_Rect screen{};
        if (SDL_GetDisplayBounds(0, &screen) == 0) {
            x = screen.x;
            y = screen.y;
            width = screen.w;
            height = screen.h;
        }
    }
    state->window = SDL_CreateWindow("Harklet", x, y, width, height, flags);
    if (!state->window || !SDL_GetWindowSurface(state->window)) {
        // The display was there; the window is what failed, most often its size.
        error = "cannot open a window of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels (the display at --zoom " + std::to_string(zoom) + "): " + sdlError() +
                "; choose a smaller --zoom or --display";
        if (state->window)
            SDL_DestroyWindow(state->window);
        SDL_Quit();
        return nullptr;
    }
    state->wakeEvent = SDL_RegisterEvents(1);
    return std::unique_ptr<SdlBackend>(new SdlBackend(std::move(state)));
}

SdlBackend::SdlBackend(std::unique_ptr<State> state) : state_(std::move(state)) {}

SdlBackend::~SdlBackend()
{
    if (state_->audio)
        SDL_CloseAudioDevice(state_->audio);
    SDL_FreeSurface(state_->frame);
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

void SdlBackend::State::show()
{
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    if (!surface || !frame)
        return;
    if (mode == WindowMode::FULLSCREEN) {
        // A display larger than the screen is shown unscaled, its middle visible.
        scale = std::max(1, std::min(surface->w / frame->w, surface->h / frame->h));
        left = (surface->w - frame->w * scale) / 2;
        top = (surface->h - frame->h * scale) / 2;
        SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));
    } else {
        scale = zoom;
        left = top = 0;
    }
    SDL_Rect whole{left, top, frame->w * scale, frame->h * scale};
    // Nearest-neighbour: every display pixel becomes scale x scale window pixels.
    if (scale == 1)
        SDL_BlitSurface(frame, nullptr, surface, &whole);
    else
        SDL_BlitScaled(frame, nullptr, surface, &whole);
    SDL_UpdateWindowSurface(window);
}

void SdlBackend::State::tapAt(int32_t x, int32_t y, std::vector<InputEvent>& events) const
{
    if (x < left || y < top)
        return;
    int32_t displayX = (x - left) / scale;
    int32_t displayY = (y - top) / scale;
    if (!frame || (displayX < frame->w && displayY < frame->h))
        events.push_back(InputEvent{InputEvent::Kind::TAP, 0, displayX, displayY});
}

void SdlBackend::State::handle(const SDL_Event& e, std::vector<InputEvent>& events)
{
    auto activate = [&] {
        hiddenByProgram = false;
        events.push_back(InputEvent{InputEvent::Kind::ACTIVATE});
    };
    switch (e.type) {
    case SDL_WINDOWEVENT:
        switch (e.window.event) {
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SIZE_CHANGED: show(); return;
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED:
            // Brought back from the task bar (or by any other means).
            if (hiddenByProgram)
                activate();
            return;
        default: return;
        }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        // A key pressed in the window while the program is in the background
        // brings it back and does nothing else; keys act on release.
        if (hiddenByProgram) {
            if (e.type == SDL_KEYUP)
                activate();
            return;
        }
        if (e.key.keysym.sym == SDLK_F12) {
            if (e.type == SDL_KEYUP)
                events.push_back(InputEvent{InputEvent::Kind::ROTATE});
            return;
        }
        uint32_t vk = virtualKeyOf(e.key.keysym.sym);
        if (vk)
            events.push_back(
                InputEvent{e.type == SDL_KEYDOWN ? InputEvent::Kind::KEY_DOWN : InputEvent::Kind::KEY_UP, vk});
        return;
    }
    case SDL_MOUSEBUTTONUP:
        if (e.button.button != SDL_BUTTON_LEFT || e.button.which == SDL_TOUCH_MOUSEID)
            return;
        if (hiddenByProgram)
            activate();
        else
            tapAt(e.button.x, e.button.y, events);
        return;
    case SDL_FINGERUP: {
        // A lifted finger is a tap where it left the glass; its place comes
        // as a fraction of the window's size.
        if (hiddenByProgram) {
            activate();
            return;
        }
        int width = 0, height = 0;
        SDL_GetWindowSize(window, &width, &height);
        tapAt(int32_t(e.tfinger.x * float(width)), int32_t(e.tfinger.y * float(height)), events);
        return;
    }
    case SDL_QUIT: events.push_back(InputEvent{InputEvent::Kind::CLOSE}); return;
    default: return;
    }
}

void SdlBackend::wait(std::optional<int64_t> deadline, std::vector<InputEvent>& events)
{
    // Wake at the next minute at the latest, so that the status bar's clock moves on.
    int64_t timeout = 60000 - int64_t(std::time(nullptr) % 60) * 1000;
    if (deadline)
        timeout = std::min(timeout, std::max<int64_t>(*deadline - now(), 0));
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, int(timeout)))
        state_->handle(e, events);
    poll(events);
}

void SdlBackend::poll(std::vector<InputEvent>& events)
{
    SDL_Event e;
    while (SDL_PollEvent(&e))
        state_->handle(e, events);
}

void SdlBackend::wake()
{
    SDL_Event e{};
    e.type = state_->wakeEvent;
    SDL_PushEvent(&e);
}

void SdlBackend::present(const Bitmap& display)
{
    SDL_Surface*& frame = state_->frame;
    if (!frame || frame->w != display.width() || frame->h != display.height()) {
        SDL_FreeSurface(frame);
        frame = SDL_CreateRGBSurfaceWithFormat(0, display.width(), display.height(), 32, SDL_PIXELFORMAT_RGB888);
        if (state_->mode == WindowMode::WINDOWED)
            SDL_SetWindowSize(state_->window, display.width() * state_->zoom, display.height() * state_->zoom);
    }
    if (!frame)
        return;
    size_t rowBytes = size_t(display.width()) * sizeof(Pixel);
    const Pixel* from = display.pixels().data();
    auto* to = static_cast<uint8_t*>(frame->pixels);
    for (int32_t y = 0; y < display.height(); ++y)
        std::memcpy(to + size_t(y) * size_t(frame->pitch), from + size_t(y) * size_t(display.width()), rowBytes);
    state_->show();
}

void SdlBackend::applicationShown(bool raise)
{
    state_->hiddenByProgram = false;
    if (SDL_GetWindowFlags(state_->window) & SDL_WINDOW_MINIMIZED)
        SDL_RestoreWindow(state_->window);
    if (raise)
        SDL_RaiseWindow(state_->window);
}

// The program went to the background: the desktop window goes with it.
void SdlBackend::applicationHidden()
{
    state_->hiddenByProgram = true;
    SDL_MinimizeWindow(state_->window);
}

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
        if (!acquireAudio())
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
