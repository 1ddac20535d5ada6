// A capture source the test controls: its open, buffer preparation and start give the result codes
// the test chooses, it counts how often each operation has run to its end, and
// it either hands on the samples the test gives it or wraps a real source.
#pragma once

#include "platform/wavein/CaptureSource.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace harklet::test {

class TestCaptureSource : public platform::CaptureSource {
public:
    TestCaptureSource() = default;
    // Every operation goes on to the inner source once the chosen codes let it.
    explicit TestCaptureSource(std::unique_ptr<platform::CaptureSource> inner) : inner_(std::move(inner)) {}

    std::atomic<uint32_t> openResult{platform::MMSYSERR_NOERROR};
    std::atomic<uint32_t> prepareResult{platform::MMSYSERR_NOERROR};
    std::atomic<uint32_t> startResult{platform::MMSYSERR_NOERROR};
    std::atomic<int> opens{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> closes{0};
    // Runs at the start of every open, on the opening thread: a microphone
    // that takes its time to open, say. Set before any recording starts.
    std::function<void()> whenOpening;

    uint32_t open(const platform::WaveFormatEx& format, platform::CaptureSink& sink) override
    {
        if (whenOpening)
            whenOpening();
        uint32_t r = openResult;
        if (r == platform::MMSYSERR_NOERROR && inner_)
            r = inner_->open(format, sink);
        if (r == platform::MMSYSERR_NOERROR) {
            std::lock_guard guard(lock_);
            format_ = format;
            sink_ = &sink;
        }
        opens += 1;
        return r;
    }
    uint32_t prepareBuffer(uint32_t bufferLength) override
    {
        uint32_t r = prepareResult;
        if (r == platform::MMSYSERR_NOERROR && inner_)
            r = inner_->prepareBuffer(bufferLength);
        return r;
    }
    uint32_t start() override
    {
        uint32_t r = startResult;
        if (r == platform::MMSYSERR_NOERROR && inner_)
            r = inner_->start();
        if (r == platform::MMSYSERR_NOERROR)
            running_ = true;
        starts += 1;
        return r;
    }
    void stop() override
    {
        if (inner_)
            inner_->stop();
        running_ = false;
        stops += 1;
    }
    void close() override
    {
        if (inner_)
            inner_->close();
        {
            std::lock_guard guard(lock_);
            sink_ = nullptr;
        }
        closes += 1;
    }

    bool running() const { return running_; }
    bool isOpen() const
    {
        std::lock_guard guard(lock_);
        return sink_ != nullptr;
    }
    platform::WaveFormatEx format() const
    {
        std::lock_guard guard(lock_);
        return format_;
    }

    // The device hears these bytes, as a microphone would deliver them.
    void hear(const std::vector<uint8_t>& bytes)
    {
        std::lock_guard guard(lock_);
        if (sink_ && running_)
            sink_->deliver(bytes.data(), bytes.size());
    }
    // The device hears n bytes of one value.
    void hear(size_t n, uint8_t value) { hear(std::vector<uint8_t>(n, value)); }

private:
    std::unique_ptr<platform::CaptureSource> inner_;
    mutable std::mutex lock_;
    platform::CaptureSink* sink_ = nullptr;
    platform::WaveFormatEx format_;
    std::atomic<bool> running_{false};
};

} // namespace harklet::test
