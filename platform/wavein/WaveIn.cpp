#include "platform/wavein/WaveIn.h"

#include "platform/device/Messages.h"
#include "platform/messages/MessageLoop.h"
#include "platform/wavein/CaptureSource.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace platform {

// A device: the queue of buffers it fills in order from the source's samples.
// The queue is linked through the buffers' own headers, so capturing never
// allocates. deliver() runs on whatever thread the source delivers from.
class WaveInDevice : public CaptureSink {
public:
    void deliver(const uint8_t* bytes, size_t count) override
    {
        std::lock_guard guard(lock_);
        if (!started_)
            return;
        while (count > 0 && head_) {
            WaveHdr* header = head_;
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

    void reopen(Window* window, const WaveFormatEx& format)
    {
        std::lock_guard guard(lock_);
        window_ = window;
        format_ = format;
        head_ = tail_ = nullptr;
        started_ = false;
    }

    uint32_t add(WaveHdr* header)
    {
        std::lock_guard guard(lock_);
        for (WaveHdr* h = head_; h; h = h->next)
            if (h == header)
                return MMSYSERR_ERROR; // queued already
        header->flags = (header->flags & ~WHDR_DONE) | WHDR_INQUEUE;
        header->bytesRecorded = 0;
        header->next = nullptr;
        if (tail_)
            tail_->next = header;
        else
            head_ = header;
        tail_ = header;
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
        while (head_)
            completeFront();
    }

    // Closing forgets the queue without reporting it or touching the buffers:
    // their owner may have released them already.
    void forget()
    {
        std::lock_guard guard(lock_);
        started_ = false;
        head_ = tail_ = nullptr;
    }

    bool queued(const WaveHdr* header)
    {
        std::lock_guard guard(lock_);
        for (WaveHdr* h = head_; h; h = h->next)
            if (h == header)
                return true;
        return false;
    }

    uint16_t blockAlign()
    {
        std::lock_guard guard(lock_);
        return format_.blockAlign;
    }

private:
    void completeFront()
    {
        WaveHdr* header = head_;
        head_ = header->next;
        if (!head_)
            tail_ = nullptr;
        header->next = nullptr;
        header->flags = (header->flags & ~WHDR_INQUEUE) | WHDR_DONE;
        postMessage(window_, MM_WIM_DATA, 0, 0);
    }

    std::mutex lock_;
    Window* window_ = nullptr;
    WaveFormatEx format_;
    WaveHdr* head_ = nullptr;
    WaveHdr* tail_ = nullptr;
    bool started_ = false;
};

namespace {

// The service's state. Every operation holds serviceLock from start to end, so
// that an operation on the record thread and a close on the window thread
// never interleave; the source's samples arrive under the device's own lock.
std::mutex serviceLock;
std::unique_ptr<CaptureSource> source;

// One device can be open at a time, as there is one source. Opens take the
// device objects in turn, so a handle that was closed stays different from
// the next opened ones: a late call on it fails instead of reaching them.
std::array<WaveInDevice, 4> devices;
size_t nextDevice = 0;
WaveInDevice* openDevice = nullptr;

bool isOpen(WaveIn device) { return device && device == openDevice; }

void closeOpenDevice()
{
    source->stop();
    source->close();
    openDevice->forget();
    openDevice = nullptr;
}

} // namespace

void setCaptureSource(std::unique_ptr<CaptureSource> newSource)
{
    std::lock_guard guard(serviceLock);
    if (openDevice)
        closeOpenDevice();
    source = std::move(newSource);
}

uint32_t waveInOpen(WaveIn* device, uint32_t deviceId, const WaveFormatEx* format, Window* callback, uintptr_t instance,
                    uint32_t flags)
{
    if (!device || !format || (flags & CALLBACK_WINDOW) == 0)
        return MMSYSERR_ERROR;
    if (deviceId != WAVE_MAPPER && deviceId != 0)
        return MMSYSERR_NODEVICE;
    if (format->formatTag != WAVE_FORMAT_PCM || format->channels == 0 || format->samplesPerSec == 0 ||
        (format->bitsPerSample != 8 && format->bitsPerSample != 16) ||
        format->blockAlign != format->channels * format->bitsPerSample / 8)
        return WAVERR_BADFORMAT;
    std::lock_guard guard(serviceLock);
    if (!source)
        return MMSYSERR_NODEVICE;
    if (openDevice)
        return MMSYSERR_ERROR; // the one device is in use
    WaveInDevice& opened = devices[nextDevice];
    opened.reopen(callback, *format);
    uint32_t r = source->open(*format, opened);
    if (r != MMSYSERR_NOERROR)
        return r;
    nextDevice = (nextDevice + 1) % devices.size();
    openDevice = &opened;
    *device = openDevice;
    return MMSYSERR_NOERROR;
}

uint32_t waveInPrepareHeader(WaveIn device, WaveHdr* header, uint32_t headerSize)
{
    std::lock_guard guard(serviceLock);
    if (!isOpen(device))
        return MMSYSERR_ERROR;
    if (!header || !header->data || header->bufferLength == 0)
        return MMSYSERR_ERROR;
    // Only whole sample frames fit the device.
    if (header->bufferLength % device->blockAlign() != 0)
        return MMSYSERR_INVALPARAM;
    if (uint32_t r = source->prepareBuffer(header->bufferLength); r != MMSYSERR_NOERROR)
        return r;
    header->flags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

uint32_t waveInUnprepareHeader(WaveIn device, WaveHdr* header, uint32_t headerSize)
{
    std::lock_guard guard(serviceLock);
    if (!header)
        return MMSYSERR_ERROR;
    if (isOpen(device) && device->queued(header))
        return MMSYSERR_ERROR;
    header->flags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

uint32_t waveInAddBuffer(WaveIn device, WaveHdr* header, uint32_t headerSize)
{
    std::lock_guard guard(serviceLock);
    if (!isOpen(device) || !header)
        return MMSYSERR_ERROR;
    if ((header->flags & WHDR_PREPARED) == 0)
        return WAVERR_UNPREPARED;
    return device->add(header);
}

uint32_t waveInStart(WaveIn device)
{
    std::lock_guard guard(serviceLock);
    if (!isOpen(device))
        return MMSYSERR_ERROR;
    device->setStarted(true);
    uint32_t r = source->start();
    if (r != MMSYSERR_NOERROR)
        device->setStarted(false);
    return r;
}

uint32_t waveInStop(WaveIn device)
{
    std::lock_guard guard(serviceLock);
    if (!isOpen(device))
        return MMSYSERR_ERROR;
    source->stop();
    device->setStarted(false);
    return MMSYSERR_NOERROR;
}

uint32_t waveInReset(WaveIn device)
{
    std::lock_guard guard(serviceLock);
    if (!isOpen(device))
        return MMSYSERR_ERROR;
    source->stop();
    device->handBack();
    return MMSYSERR_NOERROR;
}

uint32_t waveInClose(WaveIn device)
{
    std::lock_guard guard(serviceLock);
    if (!isOpen(device))
        return MMSYSERR_ERROR;
    closeOpenDevice();
    return MMSYSERR_NOERROR;
}

} // namespace platform
