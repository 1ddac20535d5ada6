// The desktop's microphone, or what its sound server plays, as the capture
// device's input, through SDL2. Implements: opening the default or a named
// capture device, or the monitor of the sound server's default or a named
// output, for each recording, converting whatever the device delivers (rate, channels, sample
// type) to the capture format with an SDL audio stream, and the device list.
// With no audio driver or no capture device, opening fails as on a phone
// without a microphone.
#pragma once

#include "platform/device/RealWork.h"
#include "platform/wavein/CaptureSource.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _SDL_AudioStream SDL_AudioStream;

namespace platform {

class SdlCapture : public CaptureSource {
public:
    // deviceName empty: the default capture device. A name that no capture
    // device has gives none, with the reason in error; a machine without a
    // microphone, or without audio, still gives a source, one that cannot open.
    static std::unique_ptr<SdlCapture> create(const std::string& deviceName, std::string& error);
    // What the sound server plays: outputName empty, the monitor of its
    // default output; else the monitor whose name is or contains outputName.
    // None, with the reason in error, when the server has no such monitor
    // (only PulseAudio and PipeWire's PulseAudio service list monitors).
    static std::unique_ptr<SdlCapture> createMonitor(const std::string& outputName, std::string& error);
    // The names of the capture devices present; the sound server's monitors
    // ("Monitor of ...") among them once includeMonitors() has run.
    static std::vector<std::string> deviceNames();
    // Makes SDL list the sound server's monitors as capture devices; before
    // SDL's audio starts, so only in the place that starts it.
    static void includeMonitors();
    static bool isMonitor(const std::string& deviceName);
    ~SdlCapture() override;

    uint32_t open(const WaveFormatEx& format, CaptureSink& sink) override;
    uint32_t start() override;
    void stop() override;
    void close() override;

private:
    SdlCapture(std::string deviceName, bool audioReady);
    static void callback(void* userdata, uint8_t* bytes, int length);
    void captured(const uint8_t* bytes, int length);

    const std::string deviceName_;
    // Audio is started by the first open, unless create had to start it.
    bool audioTried_;
    bool audioReady_;
    uint32_t device_ = 0;
    // Guards what the audio thread's callback reads.
    mutable std::mutex lock_;
    SDL_AudioStream* stream_ = nullptr;
    CaptureSink* sink_ = nullptr;
    bool running_ = false;
    uint8_t converted_[4096];
    // A microphone delivers in real time; while it runs, the clock follows.
    std::optional<RealWork> capturing_;
};

} // namespace platform
