// The wave-input service: one capture device that fills queued buffers with
// samples in the requested format and tells a window (MM_WIM_DATA) when a
// buffer is full or was handed back by a reset. Where the samples come from
// (a microphone, a sound file, nothing) is the capture source chosen at start.
#pragma once

#include <cstdint>

namespace platform {

class Window;
class WaveInDevice;
using WaveIn = WaveInDevice*;

constexpr uint32_t WAVE_MAPPER = 0xFFFFFFFF;
constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint32_t CALLBACK_WINDOW = 0x00010000;

// Device result codes.
constexpr uint32_t MMSYSERR_NOERROR = 0;
constexpr uint32_t MMSYSERR_ERROR = 1;       // any other failure
constexpr uint32_t MMSYSERR_NODEVICE = 5;    // no capture device
constexpr uint32_t MMSYSERR_NODRIVER = 6;    // no audio driver
constexpr uint32_t MMSYSERR_NOMEM = 7;       // no memory
constexpr uint32_t MMSYSERR_INVALPARAM = 11; // a buffer the device cannot take
constexpr uint32_t WAVERR_BADFORMAT = 32;    // a format the device cannot deliver
constexpr uint32_t WAVERR_UNPREPARED = 34;   // a buffer added before it was prepared

// Buffer flags.
constexpr uint32_t WHDR_DONE = 0x00000001;
constexpr uint32_t WHDR_PREPARED = 0x00000002;
constexpr uint32_t WHDR_INQUEUE = 0x00000010;

struct WaveFormatEx {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t samplesPerSec = 0;
    uint32_t avgBytesPerSec = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint16_t cbSize = 0;
};

struct WaveHdr {
    uint8_t* data = nullptr;
    uint32_t bufferLength = 0;
    uint32_t bytesRecorded = 0;
    uintptr_t user = 0;
    uint32_t flags = 0;
    uint32_t loops = 0;
    WaveHdr* next = nullptr;
    uintptr_t reserved = 0;
};

// waveInOpen: only CALLBACK_WINDOW notification is supported; the window
// receives MM_WIM_DATA for each buffer that is done.
uint32_t waveInOpen(WaveIn* device, uint32_t deviceId, const WaveFormatEx* format, Window* callback, uintptr_t instance,
                    uint32_t flags);
uint32_t waveInPrepareHeader(WaveIn device, WaveHdr* header, uint32_t headerSize);
uint32_t waveInUnprepareHeader(WaveIn device, WaveHdr* header, uint32_t headerSize);
uint32_t waveInAddBuffer(WaveIn device, WaveHdr* header, uint32_t headerSize);
uint32_t waveInStart(WaveIn device);
uint32_t waveInStop(WaveIn device);
// Hands every queued buffer back (each is then reported done).
uint32_t waveInReset(WaveIn device);
uint32_t waveInClose(WaveIn device);

} // namespace platform
