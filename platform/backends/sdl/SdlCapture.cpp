#include "platform/backends/sdl/SdlCapture.h"

#include "platform/backends/sdl/SdlAudio.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace platform {

namespace {

// The device's own buffer, in sample frames: about 30 ms at 8000 Hz, 5 ms at 48000 Hz.
constexpr Uint16 DEVICE_BUFFER_FRAMES = 256;
// How PulseAudio, and PipeWire's service for its clients, describe the
// source that carries what an output plays.
constexpr std::string_view MONITOR_PREFIX = "Monitor of ";

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The exact name, or else the first whose name contains it, in any case.
std::optional<std::string> findName(const std::vector<std::string>& names, const std::string& wanted)
{
    auto found = std::find(names.begin(), names.end(), wanted);
    if (found == names.end())
        found = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
            return lowered(name).find(lowered(wanted)) != std::string::npos;
        });
    if (found == names.end())
        return std::nullopt;
    return *found;
}

// Starts SDL's audio (acquireAudio); false, with SDL's reason, when it has none.
bool startAudio()
{
    // The program handles SIGINT and SIGTERM itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    return acquireAudio();
}

// The name of the sound server's default output, or none.
std::optional<std::string> defaultOutputName()
{
    char* name = nullptr;
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) != 0 || !name)
        return std::nullopt;
    std::string text(name);
    SDL_free(name);
    return text;
}

} // namespace

void SdlCapture::includeMonitors() { SDL_SetHint(SDL_HINT_AUDIO_INCLUDE_MONITORS, "1"); }

bool SdlCapture::isMonitor(const std::string& deviceName) { return deviceName.starts_with(MONITOR_PREFIX); }

std::unique_ptr<SdlCapture> SdlCapture::createMonitor(const std::string& outputName, std::string& error)
{
    includeMonitors();
    if (!startAudio()) {
        error = std::string("no audio to record the sound server's output from: ") + SDL_GetError();
        return nullptr;
    }
    std::vector<std::string> monitors = deviceNames();
    std::erase_if(monitors, [](const std::string& name) { return !isMonitor(name); });
    std::optional<std::string> chosen;
    if (outputName.empty()) {
        if (auto output = defaultOutputName())
            chosen = findName(monitors, std::string(MONITOR_PREFIX) + *output);
        // A server that does not say which output is the default: its first.
        if (!chosen && !monitors.empty())
            chosen = monitors.front();
    } else {
        chosen = findName(monitors, outputName);
    }
    if (!chosen) {
        releaseAudio();
        error = monitors.empty() ? "the sound server lists no monitor of its outputs (PulseAudio and PipeWire do)"
                                 : "no monitor named '" + outputName + "' (harklet --audio-input list shows them)";
        return nullptr;
    }
    return std::unique_ptr<SdlCapture>(new SdlCapture(*chosen, true));
}

std::vector<std::string> SdlCapture::deviceNames()
{
    std::vector<std::string> names;
    if (!acquireAudio())
        return names;
    int count = SDL_GetNumAudioDevices(1);
    for (int i = 0; i < count; ++i)
        if (const char* name = SDL_GetAudioDeviceName(i, 1))
            names.emplace_back(name);
    releaseAudio();
    return names;
}

std::unique_ptr<SdlCapture> SdlCapture::create(const std::string& deviceName, std::string& error)
{
    // The default device needs no audio until the first recording opens it;
    // a named one is looked for now, so that a wrong name ends the program at once.
    if (deviceName.empty())
        return std::unique_ptr<SdlCapture>(new SdlCapture("", false));
    if (!startAudio()) {
        error = std::string("no audio for the capture device '") + deviceName + "': " + SDL_GetError();
        return nullptr;
    }
    std::optional<std::string> found = findName(deviceNames(), deviceName);
    if (!found) {
        releaseAudio();
        error = "no capture device named '" + deviceName + "' (harklet --audio-input list shows them)";
        return nullptr;
    }
    return std::unique_ptr<SdlCapture>(new SdlCapture(*found, true));
}

SdlCapture::SdlCapture(std::string deviceName, bool audioReady)
    : deviceName_(std::move(deviceName)), audioTried_(audioReady), audioReady_(audioReady)
{
}

SdlCapture::~SdlCapture()
{
    close();
    if (audioReady_)
        releaseAudio();
}

uint32_t SdlCapture::open(const WaveFormatEx& format, CaptureSink& sink)
{
    if (!audioTried_) {
        audioTried_ = true;
        audioReady_ = acquireAudio();
    }
    if (!audioReady_)
        return MMSYSERR_NODRIVER;
    if (format.formatTag != WAVE_FORMAT_PCM || (format.bitsPerSample != 8 && format.bitsPerSample != 16))
        return WAVERR_BADFORMAT;
    if (device_)
        return MMSYSERR_ERROR;
    SDL_AudioFormat sampleType = format.bitsPerSample == 8 ? AUDIO_U8 : AUDIO_S16LSB;
    // Asked for the capture format itself; the device may deliver another,
    // which the stream converts.
    SDL_AudioSpec wanted{};
    wanted.freq = int(format.samplesPerSec);
    wanted.format = sampleType;
    wanted.channels = Uint8(format.channels);
    wanted.samples = DEVICE_BUFFER_FRAMES;
    wanted.callback = &SdlCapture::callback;
    wanted.userdata = this;
    SDL_AudioSpec obtained{};
    SDL_AudioDeviceID device = SDL_OpenAudioDevice(deviceName_.empty() ? nullptr : deviceName_.c_str(), 1, &wanted,
                                                   &obtained, SDL_AUDIO_ALLOW_ANY_CHANGE);
    if (device == 0)
        return MMSYSERR_NODEVICE;
    SDL_AudioStream* stream = SDL_NewAudioStream(obtained.format, obtained.channels, obtained.freq, sampleType,
                                                 Uint8(format.channels), int(format.samplesPerSec));
    if (!stream) {
        SDL_CloseAudioDevice(device);
        return MMSYSERR_NOMEM;
    }
    device_ = device;
    std::lock_guard guard(lock_);
    stream_ = stream;
    sink_ = &sink;
    running_ = false;
    return MMSYSERR_NOERROR;
}

uint32_t SdlCapture::start()
{
    if (!device_)
        return MMSYSERR_ERROR;
    {
        std::lock_guard guard(lock_);
        SDL_AudioStreamClear(stream_);
        running_ = true;
    }
    SDL_PauseAudioDevice(device_, 0);
    if (!capturing_)
        capturing_.emplace();
    return MMSYSERR_NOERROR;
}

void SdlCapture::stop()
{
    if (!device_)
        return;
    {
        std::lock_guard guard(lock_);
        running_ = false;
    }
    SDL_PauseAudioDevice(device_, 1);
    capturing_.reset();
}

void SdlCapture::close()
{
    if (!device_)
        return;
    stop();
    // Closing waits for the audio thread, so nothing reads the stream afterwards.
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    std::lock_guard guard(lock_);
    SDL_FreeAudioStream(stream_);
    stream_ = nullptr;
    sink_ = nullptr;
}

void SdlCapture::callback(void* userdata, uint8_t* bytes, int length)
{
    static_cast<SdlCapture*>(userdata)->captured(bytes, length);
}

// On SDL's audio thread.
void SdlCapture::captured(const uint8_t* bytes, int length)
{
    std::lock_guard guard(lock_);
    if (!running_ || !stream_ || !sink_)
        return;
    if (SDL_AudioStreamPut(stream_, bytes, length) != 0)
        return;
    int n;
    while ((n = SDL_AudioStreamGet(stream_, converted_, sizeof converted_)) > 0)
        sink_->deliver(converted_, size_t(n));
}

} // namespace platform
