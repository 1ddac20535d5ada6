// Where the capture device's samples come from: a microphone, a sound file,
// or nothing. A source delivers samples in the device's format to its sink, at
// the pace they are heard, from any thread.
#pragma once

#include "platform/wavein/WaveIn.h"

#include <cstddef>
#include <memory>

namespace platform {

class CaptureSink {
public:
    virtual ~CaptureSink() = default;
    // Samples in the format the source was opened with; callable from any thread.
    virtual void deliver(const uint8_t* bytes, size_t count) = 0;
};

class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // Prepares to capture in the format; a device result code (MMSYSERR_*).
    virtual uint32_t open(const WaveFormatEx& format, CaptureSink& sink) = 0;
    // Whether the source can fill a buffer of this many bytes, as a device
    // result code; asked when the buffer is prepared. Any size will do for
    // the sources here, a device with fixed-size transfers may refuse some.
    virtual uint32_t prepareBuffer(uint32_t bufferLength) { return MMSYSERR_NOERROR; }
    virtual uint32_t start() = 0;
    // After stop() and close() return, the sink hears nothing more.
    virtual void stop() = 0;
    virtual void close() = 0;
};

// The source the capture device uses from now on; none means the machine has
// no capture device. Set at start, before any device is opened; a device that
// is open when the source is replaced is closed first.
void setCaptureSource(std::unique_ptr<CaptureSource> source);

} // namespace platform
