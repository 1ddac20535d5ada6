// Which library reads a file is told by its first bytes, and for MP3 files,
// which may begin with anything before their first frame, by the name too.
#include "server/audio/FrameSource.h"

#include <fcntl.h>
#include <mpg123.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

namespace harklet::server {

namespace {

namespace fs = std::filesystem;

// Why a file could not be opened: what the system says of it first, since
// the libraries' reasons blame the file system for files they do not
// recognise ("possibly a pipe?").
std::string systemReason(const std::string& path)
{
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec)
        return ec.message();
    if (fs::is_directory(status))
        return "it is a folder";
    if (!fs::is_regular_file(status))
        return "it is not a regular file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    ::close(fd);
    return {};
}

class SndFileSource : public FrameSource {
public:
    explicit SndFileSource(SNDFILE* file) : file_(file) {}
    ~SndFileSource() override { sf_close(file_); }
    std::size_t read(float* out, std::size_t count) override
    {
        const sf_count_t got = sf_readf_float(file_, out, static_cast<sf_count_t>(count));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    std::string error() override { return sf_error(file_) != SF_ERR_NO_ERROR ? sf_strerror(file_) : std::string(); }

private:
    SNDFILE* file_;
};

std::unique_ptr<FrameSource> openSndFile(const std::string& path, AudioInfo& info, std::string& error)
{
    SF_INFO sfinfo{};
    SNDFILE* file = nullptr;
    {
        // libsndfile keeps the reason an open failed in one global, so opens
        // on several threads at once would read each other's reasons.
        static std::mutex openLock;
        std::lock_guard lock(openLock);
        file = sf_open(path.c_str(), SFM_READ, &sfinfo);
        if (!file) {
            const int code = sf_error(nullptr);
            const std::string reason = sf_strerror(nullptr);
            error = systemReason(path);
            if (error.empty())
                error = code == SF_ERR_UNRECOGNISED_FORMAT || code == SF_ERR_SYSTEM ? "not a recognised audio file"
                                                                                    : reason;
            return nullptr;
        }
    }
    auto source = std::make_unique<SndFileSource>(file);
    info.sampleRate = sfinfo.samplerate > 0 ? static_cast<uint32_t>(sfinfo.samplerate) : 0;
    info.channels = sfinfo.channels > 0 ? static_cast<uint32_t>(sfinfo.channels) : 0;
    info.frames = sfinfo.frames > 0 ? static_cast<uint64_t>(sfinfo.frames) : 0;
    // Scale integer formats to [-1, 1] and keep float files as they are.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    return source;
}

class MpegSource : public FrameSource {
public:
    MpegSource(mpg123_handle* handle, std::size_t channels) : handle_(handle), channels_(channels) {}
    ~MpegSource() override { mpg123_delete(handle_); }
    std::size_t read(float* out, std::size_t count) override
    {
        const std::size_t frameBytes = channels_ * sizeof(float);
        for (;;) {
            std::size_t done = 0;
            const int rc = mpg123_read(handle_, out, count * frameBytes, &done);
            if (rc == MPG123_NEW_FORMAT && done == 0)
                continue;
            if (rc != MPG123_OK && rc != MPG123_DONE && rc != MPG123_NEW_FORMAT)
                error_ = mpg123_strerror(handle_);
            return done / frameBytes;
        }
    }
    std::string error() override { return error_; }

private:
    mpg123_handle* handle_;
    std::size_t channels_;
    std::string error_;
};

std::unique_ptr<FrameSource> openMpeg(const std::string& path, AudioInfo& info, std::string& error)
{
    error = systemReason(path);
    if (!error.empty())
        return nullptr;
    static std::once_flag initialised;
    std::call_once(initialised, [] { mpg123_init(); });
    int rc = MPG123_OK;
    mpg123_handle* handle = mpg123_new(nullptr, &rc);
    if (!handle) {
        error = std::string("cannot start the MP3 decoder: ") + mpg123_plain_strerror(rc);
        return nullptr;
    }
    auto fail = [&](const std::string& why) {
        error = why;
        mpg123_delete(handle);
        return nullptr;
    };
    // Quiet: libmpg123 would otherwise print its notes on damaged frames to
    // standard error, naming no file.
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_FLOAT, 0);
    mpg123_param(handle, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0);
    // Damaged stretches are skipped however long, so that the frames after
    // them are heard too.
    mpg123_param(handle, MPG123_RESYNC_LIMIT, -1, 0);
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_open(handle, path.c_str()) != MPG123_OK)
        return fail(std::string("cannot open it: ") + mpg123_strerror(handle));
    if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK || rate <= 0 || channels <= 0)
        return fail("not a recognised audio file");
    // One output format for the whole file, whatever later frames say.
    mpg123_format_none(handle);
    if (mpg123_format(handle, rate, channels, MPG123_ENC_FLOAT_32) != MPG123_OK)
        return fail(std::string("cannot decode it: ") + mpg123_strerror(handle));
    info.sampleRate = static_cast<uint32_t>(rate);
    info.channels = static_cast<uint32_t>(channels);
    const off_t length = mpg123_length(handle);
    info.frames = length > 0 ? static_cast<uint64_t>(length) : 0;
    return std::make_unique<MpegSource>(handle, static_cast<std::size_t>(channels));
}

std::string lowerExtension(const std::string& path)
{
    std::string e = fs::path(path).extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return e;
}

// MPEG audio begins with an ID3 tag or a frame's sync bits; a file named
// .mp3 may begin with anything, unless it is plainly another format.
bool isMpeg(const std::string& path)
{
    unsigned char head[4] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? ::read(fd, head, sizeof head) : 0;
    if (fd >= 0)
        ::close(fd);
    const std::string_view magic(reinterpret_cast<const char*>(head), got > 0 ? static_cast<std::size_t>(got) : 0);
    if (magic.starts_with("ID3") || (magic.size() >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0))
        return true;
    const std::string e = lowerExtension(path);
    if (e != ".mp3" && e != ".mp2" && e != ".mp1" && e != ".mpga")
        return false;
    for (std::string_view other : {"RIFF", "RF64", "fLaC", "OggS", "FORM", ".snd"})
        if (magic.starts_with(other))
            return false;
    return true;
}

} // namespace

std::unique_ptr<FrameSource> openFrameSource(const std::string& path, AudioInfo& info, std::string& error)
{
    error.clear();
    return isMpeg(path) ? openMpeg(path, info, error) : openSndFile(path, info, error);
}

} // namespace harklet::server
