#include "audio/AudioRecorder.h"

#include "core/Log.h"

#include <cstring>
#include <new>

namespace harklet {

using namespace platform;

namespace {

// The capture format: PCM, one channel, 8000 samples of 16 bits per second.
constexpr WaveFormatEx CAPTURE_FORMAT{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
constexpr uint32_t HEADER_STRUCT_SIZE = 32;

} // namespace

const std::array<uint8_t, WAV_HEADER_SIZE>& wavHeaderTemplate()
{
    // The server reads exactly these bytes, oddities included: the RIFF size
    // is written most significant byte first, the bits-per-sample field says 1,
    // a "PAD " chunk fills the header to 4096 bytes and the data size stays 0.
    static const std::array<uint8_t, WAV_HEADER_SIZE> header = [] {
        std::array<uint8_t, WAV_HEADER_SIZE> h{};
        const uint8_t head[] = {
            'R',  'I',  'F',  'F',  0x00, 0x02, 0xBF, 0x78, 'W',  'A',  'V',  'E',  'f',  'm',  't',
            ' ',  0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x80, 0x3E,
            0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 'P',  'A',  'D',  ' ',  0xCC, 0x0F, 0x00, 0x00,
        };
        std::memcpy(h.data(), head, sizeof head);
        const uint8_t tail[] = {'d', 'a', 't', 'a', 0x00, 0x00, 0x00, 0x00};
        std::memcpy(h.data() + 4088, tail, sizeof tail);
        return h;
    }();
    return header;
}

AudioRecorder::AudioRecorder(Window* window) : window_(window)
{
    image_.reset(new (std::nothrow) uint8_t[WAV_IMAGE_SIZE]);
    if (image_) {
        dataArea_ = image_.get() + WAV_HEADER_SIZE;
        std::memcpy(image_.get(), wavHeaderTemplate().data(), WAV_HEADER_SIZE);
        std::memset(dataArea_, 0, RECORDING_BYTES);
    }
    captureHeader_ = std::make_unique<WaveHdr>();
    captureHeader_->data = dataArea_;
    captureHeader_->bufferLength = RECORDING_BYTES;
    captureHeader_->flags = 0;
}

AudioRecorder::~AudioRecorder()
{
    if (state_ == RECORDING_IN_PROGRESS)
        waveInStop(inputDevice_);
    if (image_) {
        waveInUnprepareHeader(inputDevice_, captureHeader_.get(), HEADER_STRUCT_SIZE);
        captureHeader_.reset();
        image_.reset();
        dataArea_ = nullptr;
    }
    if (WaveIn device = inputDevice_.exchange(nullptr))
        waveInClose(device);
}

int32_t AudioRecorder::recordAudio()
{
    if (state_ != RECORDING_IDLE) {
        writeLog("AudioRecorder::recordAudio: recorder not idle!\r\n");
        return RECORD_NOT_IDLE;
    }
    writeLog("AudioRecorder::recordAudio: opening device\r\n");
    WaveIn device = nullptr;
    uint32_t r = waveInOpen(&device, WAVE_MAPPER, &CAPTURE_FORMAT, window_, 0, CALLBACK_WINDOW);
    if (r != MMSYSERR_NOERROR) {
        writeLog("AudioRecorder::recordAudio: error opening audio device!\r\n");
        return handleRecordError(r);
    }
    inputDevice_ = device;

    writeLog("AudioRecorder::recordAudio: setting up buffer\r\n");
    if (!dataArea_) {
        r = MMSYSERR_NOMEM;
    } else {
        r = waveInPrepareHeader(device, captureHeader_.get(), HEADER_STRUCT_SIZE);
        if (r == MMSYSERR_NOERROR)
            r = waveInAddBuffer(device, captureHeader_.get(), HEADER_STRUCT_SIZE);
    }
    if (r != MMSYSERR_NOERROR) {
        writeLog("AudioRecorder::recordAudio: error setting up buffer!\r\n");
        // The device opened above is closed again, so that the next attempt
        // does not open a second one over it.
        waveInUnprepareHeader(device, captureHeader_.get(), HEADER_STRUCT_SIZE);
        waveInClose(inputDevice_.exchange(nullptr));
        return handleRecordError(r);
    }

    writeLog("AudioRecorder::recordAudio: beginning recording\r\n");
    state_ = RECORDING_IN_PROGRESS;
    redrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);

    r = waveInStart(device);
    if (r != MMSYSERR_NOERROR) {
        writeLog("AudioRecorder::recordAudio: error starting recording!\r\n");
        // The state stays in progress until the screen's reset. The device is
        // closed now, without a reset, so that no completion notice follows the
        // failure and the next recording can open the device again.
        waveInClose(inputDevice_.exchange(nullptr));
        return handleRecordError(r);
    }
    return RECORD_STARTED;
}

int32_t AudioRecorder::handleRecordError(uint32_t code)
{
    switch (code) {
    case MMSYSERR_NOERROR: return RECORD_STARTED;
    case MMSYSERR_NODEVICE: writeLog("AudioRecorder::handleRecordError: no device!\r\n"); return RECORD_NO_DEVICE;
    case MMSYSERR_NODRIVER: writeLog("AudioRecorder::handleRecordError: no driver!\r\n"); return RECORD_NO_DEVICE;
    case MMSYSERR_NOMEM:
        writeLog("AudioRecorder::handleRecordError: unable to allocate or lock memory!\r\n");
        return RECORD_NO_MEMORY;
    case MMSYSERR_INVALPARAM:
        writeLog("AudioRecorder::handleRecordError: audio record alignment error!\r\n");
        return RECORD_ALIGNMENT_ERROR;
    default: writeLog("AudioRecorder::handleRecordError: unknown error!\r\n"); return RECORD_DEVICE_ERROR;
    }
}

void AudioRecorder::finishRecording()
{
    state_ = RECORDING_IDLE;
    if (WaveIn device = inputDevice_.exchange(nullptr))
        waveInClose(device);
}

void AudioRecorder::cancelRecording()
{
    writeLog("AudioRecorder::cancelRecording: cancelling recording\r\n");
    if (state_ != RECORDING_IN_PROGRESS) {
        writeLog("AudioRecorder::cancelRecording: no recording in progress!\r\n");
        return;
    }
    if (WaveIn device = inputDevice_.load()) {
        writeLog("AudioRecorder::cancelRecording: stopping recording\r\n");
        waveInStop(device);
        writeLog("AudioRecorder::cancelRecording: resetting\r\n");
        waveInReset(device);
        writeLog("AudioRecorder::cancelRecording: closing\r\n");
        waveInClose(device);
        inputDevice_ = nullptr;
    }
    writeLog("AudioRecorder::cancelRecording: resetting state\r\n");
    state_ = RECORDING_IDLE;
}

void AudioRecorder::reset()
{
    writeLog("AudioRecorder::reset: reseting state to RECORDING_IDLE\r\n");
    state_ = RECORDING_IDLE;
}

} // namespace harklet
