#include "platform/sms/OutboxDelivery.h"

#include "platform/files/DeviceFiles.h"
#include "platform/sms/Sms.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

// Writes all of the bytes, resuming after a signal or a short write.
bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

std::string OutboxDelivery::recordOf(const SmsMessage& message, std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[64];
    size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
    return std::string(stamp, length) + '\t' + escaped(message.number) + '\t' + escaped(message.text) + '\n';
}

uint32_t OutboxDelivery::deliver(const SmsMessage& message, SmsDeadline)
{
    auto path = hostPath(devicePath_);
    if (!path)
        return SMS_E_STORAGE;
    // The data folder is made at start-up; should it have gone since, the
    // message still finds a place.
    std::error_code ignored;
    std::filesystem::create_directories(path->parent_path(), ignored);
    // The messages are the user's own: readable by the user alone. One write
    // per record with O_APPEND, so that records never interleave.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return SMS_E_STORAGE;
    struct stat before {};
    bool sized = ::fstat(fd, &before) == 0;
    bool written = sized && writeAll(fd, recordOf(message, std::time(nullptr))) && ::fdatasync(fd) == 0;
    // A record cut short by a full disk would run into the next one.
    if (sized && !written && ::ftruncate(fd, before.st_size) != 0)
        written = false;
    bool closed = ::close(fd) == 0;
    return written && closed ? SMS_OK : SMS_E_STORAGE;
}

} // namespace platform
