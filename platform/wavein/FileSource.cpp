#include "platform/wavein/FileSource.h"

#include "platform/device/Device.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// Frames read from the file at a time: about a tenth of a second at the usual
// rates, so a delivery converts little more than it delivers.
constexpr sf_count_t READ_BLOCK_FRAMES = 4096;

// Silence to deliver once the file has run out.
constexpr int16_t SILENCE[4000] = {};

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Standard error goes nowhere for as long as this lives.
class QuietStandardError {
public:
    QuietStandardError()
    {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int none = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && none >= 0)
            ::dup2(none, STDERR_FILENO);
        if (none >= 0)
            ::close(none);
    }
    ~QuietStandardError()
    {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    int saved_ = -1;
};

} // namespace

SampleConverter::SampleConverter(int32_t channels, double inputRate, double outputRate)
    : channels_(channels), ratio_(outputRate / inputRate)
{
    if (channels <= 0 || !(inputRate > 0) || !(outputRate > 0)) {
        error_ = "no channels or no sample rate";
        return;
    }
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    // No dither: the same file gives the same samples on every run.
    io.flags |= SOXR_NO_DITHER;
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t e = nullptr;
    resampler_ = soxr_create(inputRate, outputRate, 1, &e, &io, &quality, nullptr);
    if (e) {
        error_ = e;
        resampler_ = nullptr;
    }
}

SampleConverter::~SampleConverter() { soxr_delete(resampler_); }

bool SampleConverter::push(std::span<const float> frames, std::vector<int16_t>& out)
{
    if (!resampler_)
        return false;
    size_t count = frames.size() / size_t(channels_);
    const float* mono = frames.data();
    if (channels_ > 1) {
        mono_.resize(count);
        const float scale = 1.0f / float(channels_);
        for (size_t i = 0; i < count; ++i) {
            const float* frame = frames.data() + i * size_t(channels_);
            float sum = 0;
            for (int32_t c = 0; c < channels_; ++c)
                sum += frame[c];
            mono_[i] = sum * scale;
        }
        mono = mono_.data();
    }
    return process(mono, count, out);
}

bool SampleConverter::finish(std::vector<int16_t>& out) { return resampler_ && process(nullptr, 0, out); }

// A null input is the end of the input: soxr then drains what it holds.
bool SampleConverter::process(const float* mono, size_t count, std::vector<int16_t>& out)
{
    size_t used = 0;
    while (true) {
        size_t room = size_t(std::ceil(double(count - used) * ratio_)) + 64;
        size_t at = out.size();
        out.resize(at + room);
        size_t idone = 0;
        size_t odone = 0;
        soxr_error_t e =
            soxr_process(resampler_, mono ? mono + used : nullptr, count - used, &idone, out.data() + at, room, &odone);
        out.resize(at + odone);
        if (e) {
            error_ = e;
            return false;
        }
        used += idone;
        // Input is used up once soxr takes all of it; the drain is over when
        // an output buffer is left with room to spare.
        if (mono ? used >= count : odone < room)
            break;
    }
    return true;
}

std::unique_ptr<FileSource> FileSource::load(const std::filesystem::path& path, uint32_t sampleRate, std::string& error)
{
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
        error = "cannot read the sound file " + quoted(path) + ": there is no such file";
        return nullptr;
    }
    if (std::filesystem::is_directory(path, ignored)) {
        error = "cannot read the sound file " + quoted(path) + ": it is a folder";
        return nullptr;
    }
    // The decoders' own notes about a damaged file would only come before our
    // one line; the file is opened while the program is still on its own.
    QuietStandardError quiet;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        // The file exists and is no folder: the library's reason for anything
        // but an unknown format or a system error would only mislead.
        int code = sf_error(nullptr);
        std::string reason = code == SF_ERR_UNRECOGNISED_FORMAT ? "it is not in a sound format that can be read"
                             : code == SF_ERR_SYSTEM            ? std::string(sf_strerror(nullptr))
                                                                : "it is damaged, or its encoding cannot be read";
        error = "cannot read the sound file " + quoted(path) + ": " + reason;
        return nullptr;
    }
    if (info.samplerate < MIN_FILE_RATE) {
        sf_close(file);
        error = "cannot use the sound file " + quoted(path) + ": its sample rate of " +
                std::to_string(info.samplerate) + " Hz is below " + std::to_string(MIN_FILE_RATE) + " Hz";
        return nullptr;
    }
    auto converter = std::make_unique<SampleConverter>(info.channels, double(info.samplerate), double(sampleRate));
    if (!converter->error().empty()) {
        sf_close(file);
        error = "cannot convert the sound file " + quoted(path) + ": " + converter->error();
        return nullptr;
    }
    std::unique_ptr<FileSource> source(
        new FileSource(file, quoted(path), info.channels, std::move(converter), sampleRate));
    // The first block tells a file that cannot be read from one that can.
    if (!source->convertUntil(1)) {
        error = source->failure_;
        return nullptr;
    }
    return source;
}

FileSource::FileSource(std::vector<int16_t> samples, uint32_t sampleRate)
    : samples_(std::move(samples)), sampleRate_(sampleRate)
{
}

FileSource::FileSource(SNDFILE* file, std::string name, int32_t channels, std::unique_ptr<SampleConverter> converter,
                       uint32_t sampleRate)
    : sampleRate_(sampleRate), file_(file), name_(std::move(name)), channels_(channels),
      converter_(std::move(converter)), block_(size_t(READ_BLOCK_FRAMES) * size_t(channels))
{
}

bool FileSource::convertUntil(size_t count)
{
    while (file_ && samples_.size() < count) {
        size_t from = samples_.size();
        sf_count_t n = sf_readf_float(file_, block_.data(), READ_BLOCK_FRAMES);
        bool converted = n > 0 ? converter_->push(std::span(block_.data(), size_t(n) * size_t(channels_)), samples_)
                               : converter_->finish(samples_);
        // The capture format's samples are little-endian bytes.
        if constexpr (std::endian::native == std::endian::big)
            for (size_t i = from; i < samples_.size(); ++i)
                samples_[i] = int16_t(uint16_t(uint16_t(samples_[i]) << 8 | uint16_t(samples_[i]) >> 8));
        if (sf_error(file_))
            failure_ = "cannot read the sound file " + name_ + ": " + sf_strerror(file_);
        else if (!converted)
            failure_ = "cannot convert the sound file " + name_ + ": " + converter_->error();
        bool failed = !failure_.empty();
        if (failed || n <= 0) {
            sf_close(file_);
            file_ = nullptr;
            converter_.reset();
            block_ = {};
            if (failed)
                return false;
        }
    }
    return true;
}

const std::vector<int16_t>& FileSource::samples(size_t count)
{
    std::lock_guard guard(lock_);
    convertUntil(count);
    return samples_;
}

size_t FileSource::converted() const
{
    std::lock_guard guard(lock_);
    return samples_.size();
}

FileSource::~FileSource()
{
    std::lock_guard guard(lock_);
    cancelPending();
    if (file_)
        sf_close(file_);
}

uint32_t FileSource::open(const WaveFormatEx& format, CaptureSink& sink)
{
    if (format.formatTag != WAVE_FORMAT_PCM || format.channels != 1 || format.bitsPerSample != 16 ||
        format.samplesPerSec != sampleRate_)
        return WAVERR_BADFORMAT;
    std::lock_guard guard(lock_);
    if (sink_)
        return MMSYSERR_ERROR;
    sink_ = &sink;
    return MMSYSERR_NOERROR;
}

uint32_t FileSource::start()
{
    std::lock_guard guard(lock_);
    if (!sink_)
        return MMSYSERR_ERROR;
    if (running_)
        return MMSYSERR_NOERROR;
    running_ = true;
    generation_ += 1;
    delivered_ = 0;
    Device& device = Device::current();
    startTime_ = device.now();
    uint64_t generation = generation_;
    alarm_ = device.addAlarm(startTime_ + CHUNK_MILLISECONDS, [this, generation] { deliverDue(generation); });
    return MMSYSERR_NOERROR;
}

void FileSource::stop()
{
    std::lock_guard guard(lock_);
    cancelPending();
}

void FileSource::close()
{
    std::lock_guard guard(lock_);
    cancelPending();
    sink_ = nullptr;
}

bool FileSource::running() const
{
    std::lock_guard guard(lock_);
    return running_;
}

void FileSource::cancelPending()
{
    if (!running_)
        return;
    running_ = false;
    generation_ += 1;
    Device::current().cancelAlarm(alarm_);
}

// On the window thread, at every chunk's time: whatever the clock says is due
// since the start, so a late alarm catches up and the pace stays exact.
void FileSource::deliverDue(uint64_t generation)
{
    std::lock_guard guard(lock_);
    if (!running_ || generation != generation_ || !sink_)
        return;
    Device& device = Device::current();
    int64_t elapsed = device.now() - startTime_;
    int64_t due = elapsed * int64_t(sampleRate_) / 1000;
    // A file that fails part way is heard up to there, then as silence.
    convertUntil(size_t(due));
    int64_t fromFile = std::clamp<int64_t>(int64_t(samples_.size()) - delivered_, 0, due - delivered_);
    if (fromFile > 0) {
        sink_->deliver(reinterpret_cast<const uint8_t*>(samples_.data() + delivered_), size_t(fromFile) * 2);
        delivered_ += fromFile;
    }
    while (delivered_ < due) {
        int64_t n = std::min<int64_t>(due - delivered_, std::size(SILENCE));
        sink_->deliver(reinterpret_cast<const uint8_t*>(SILENCE), size_t(n) * 2);
        delivered_ += n;
    }
    int64_t next = startTime_ + (elapsed / CHUNK_MILLISECONDS + 1) * CHUNK_MILLISECONDS;
    alarm_ = device.addAlarm(next, [this, generation] { deliverDue(generation); });
}

} // namespace platform
