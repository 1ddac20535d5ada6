#include "platform/wavein/WaveIn.h"

#include "platform/messages/MessageLoop.h"
#include "platform/wavein/CaptureSource.h"
#include "platform/window/Messages.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace platform {

namespace {

std::unique_ptr<CaptureSource>& captureSource()
{
    static std::unique_ptr<CaptureSource> source;
    return source;
}

// One capture device may be open at a time: there is one source.
std::mutex deviceLock;
WaveInDevice* openDevice = nullptr;

} // namespace

void setCaptureSource(std::unique_ptr<CaptureSource> source) { captureSource() = std::move(source); }

// The device: queued buffers filled in order from the source's samples.
class WaveInDevice : public CaptureSink {
public:
    WaveInDevice(Window* window, const WaveFormatEx& format) : window_(window), format_(format) {}

    void deliver(const uint8_t* bytes, size_t count) override
    {
        std::lock_guard guard(lock_);
        if (!started_)
            return;
        while (count > 0 && !queue_.empty()) {
            WaveHdr* header = queue_.front();
            size_t room = header->bufferLength - header->bytesRecorded;
            size_t n = std::min(room, count);
            std::memcpy(header->data + header->bytesRecorded, bytes, n);
            header->bytesRecorded += uint32_t(n);
            bytes += n;
            count -= n;
            if (header->bytesRecorded == header->bufferLength)
                completeFront();
        }
    }

    uint32_t add(WaveHdr* header)
    {
        std::lock_guard guard(lock_);
        header->flags = (header->flags & ~WHDR_DONE) | WHDR_INQUEUE;
        header->bytesRecorded = 0;
        queue_.push_back(header);
        return MMSYSERR_NOERROR;
    }

    void setStarted(bool started)
    {
        std::lock_guard guard(lock_);
        started_ = started;
    }

    // Every queued buffer is handed back as done, with what it holds so far.
    void handBack()
    {
        std::lock_guard guard(lock_);
        started_ = false;
        while (!queue_.empty())
            completeFront();
    }

    bool queued(const WaveHdr* header)
    {
        std::lock_guard guard(lock_);
        return std::find(queue_.begin(), queue_.end(), header) != queue_.end();
    }

    const WaveFormatEx& format() const { return format_; }

private:
    void completeFront()
    {
        WaveHdr* header = queue_.front();
        queue_.pop_front();
        header->flags = (header->flags & ~WHDR_INQUEUE) | WHDR_DONE;
        postMessage(window_, MM_WIM_DATA, 0, 0);
    }

    std::mutex lock_;
    Window* window_;
    WaveFormatEx format_;
    std::deque<WaveHdr*> queue_;
    bool started_ = false;
};

namespace {

bool isOpen(WaveIn device)
{
    std::lock_guard guard(deviceLock);
    return device && device == openDevice;
}

} // namespace

uint32_t waveInOpen(WaveIn* device, uint32_t deviceId, const WaveFormatEx* format, Window* callback,
                    uintptr_t instance, uint32_t flags)
{
    if (!device || !format || (flags & CALLBACK_WINDOW) == 0)
        return MMSYSERR_ERROR;
    if (deviceId != WAVE_MAPPER && deviceId != 0)
        return MMSYSERR_NODEVICE;
    if (format->formatTag != WAVE_FORMAT_PCM || format->channels == 0 || format->samplesPerSec == 0 ||
        (format->bitsPerSample != 8 && format->bitsPerSample != 16) ||
        format->blockAlign != format->channels * format->bitsPerSample / 8)
        return WAVERR_BADFORMAT;
    std::lock_guard guard(deviceLock);
    if (!captureSource())
        return MMSYSERR_NODEVICE;
    if (openDevice)
        return MMSYSERR_ERROR; // the one device is in use
    auto opened = std::make_unique<WaveInDevice>(callback, *format);
    uint32_t r = captureSource()->open(*format, *opened);
    if (r != MMSYSERR_NOERROR)
        return r;
    openDevice = opened.release();
    *device = openDevice;
    return MMSYSERR_NOERROR;
}

uint32_t waveInPrepareHeader(WaveIn device, WaveHdr* header, uint32_t headerSize)
{
    if (!isOpen(device))
        return MMSYSERR_ERROR;
    if (!header || !header->data || header->bufferLength == 0)
        return MMSYSERR_ERROR;
    // Only whole sample frames fit the device.
    if (header->bufferLength % device->format().blockAlign != 0)
        return MMSYSERR_INVALPARAM;
    header->flags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

uint32_t waveInUnprepareHeader(WaveIn device, WaveHdr* header, uint32_t headerSize)
{
    if (!header)
        return MMSYSERR_ERROR;
    if (isOpen(device) && device->queued(header))
        return MMSYSERR_ERROR;
    header->flags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

uint32_t waveInAddBuffer(WaveIn device, WaveHdr* header, uint32_t headerSize)
{
    if (!isOpen(device) || !header)
        return MMSYSERR_ERROR;
    if ((header->flags & WHDR_PREPARED) == 0)
        return WAVERR_UNPREPARED;
    return device->add(header);
}

uint32_t waveInStart(WaveIn device)
{
    if (!isOpen(device))
        return MMSYSERR_ERROR;
    device->setStarted(true);
    uint32_t r = captureSource()->start();
    if (r != MMSYSERR_NOERROR)
        device->setStarted(false);
    return r;
}

uint32_t waveInStop(WaveIn device)
{
    if (!isOpen(device))
        return MMSYSERR_ERROR;
    captureSource()->stop();
    device->setStarted(false);
    return MMSYSERR_NOERROR;
}

uint32_t waveInReset(WaveIn device)
{
    if (!isOpen(device))
        return MMSYSERR_ERROR;
    captureSource()->stop();
    device->handBack();
    return MMSYSERR_NOERROR;
}

uint32_t waveInClose(WaveIn device)
{
    if (!isOpen(device))
        return MMSYSERR_ERROR;
    captureSource()->stop();
    captureSource()->close();
    std::lock_guard guard(deviceLock);
    delete openDevice;
    openDevice = nullptr;
    return MMSYSERR_NOERROR;
}

} // namespace platform
