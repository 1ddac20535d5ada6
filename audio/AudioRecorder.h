// Records one fixed stretch of sound, 11 seconds of 8000 Hz mono 16-bit PCM,
// straight into an in-memory WAV image behind a fixed 4096-byte header. The
// whole image is what the identification request uploads.
#pragma once

#include "platform/wavein/WaveIn.h"
#include "platform/window/Window.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace harklet {

constexpr int32_t RECORDING_IDLE = 0;
constexpr int32_t RECORDING_IN_PROGRESS = 1;

constexpr uint32_t WAV_HEADER_SIZE = 4096;
constexpr uint32_t RECORDING_BYTES = 176000; // 88000 samples, 11.0 s
constexpr uint32_t WAV_IMAGE_SIZE = WAV_HEADER_SIZE + RECORDING_BYTES;

// Results of recordAudio.
constexpr int32_t RECORD_STARTED = 0;
constexpr int32_t RECORD_NO_DEVICE = 1;
constexpr int32_t RECORD_ALIGNMENT_ERROR = 2;
constexpr int32_t RECORD_NO_MEMORY = 3;
constexpr int32_t RECORD_NOT_IDLE = 4;
constexpr int32_t RECORD_DEVICE_ERROR = 5;

// The header bytes that precede the samples, unchanged by any recording.
const std::array<uint8_t, WAV_HEADER_SIZE>& wavHeaderTemplate();

class AudioRecorder {
public:
    explicit AudioRecorder(platform::Window* window);
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Opens the device, queues the buffer and starts capturing; returns at once.
    int32_t recordAudio();
    // The device's completion notice arrived.
    void finishRecording();
    void cancelRecording();
    // Forces the idle state without touching the device.
    void reset();
    int32_t handleRecordError(uint32_t code);

    const uint8_t* wavImage() const { return image_.get(); }
    uint32_t imageSize() const { return imageSize_; }
    int32_t state() const { return state_; }

private:
    uint8_t* dataArea_ = nullptr;
    std::unique_ptr<uint8_t[]> image_;
    std::atomic<int32_t> state_{RECORDING_IDLE};
    uint32_t imageSize_ = WAV_IMAGE_SIZE;
    // Written by the record thread before the state, read by the window thread after it.
    std::atomic<platform::WaveIn> inputDevice_{nullptr};
    platform::Window* window_;
    std::unique_ptr<platform::WaveHdr> captureHeader_;
};

} // namespace harklet
