// The outbox: every message appended as one line to a file of the data
// folder (the program names it), for machines without a modem, so that a user can send it by other
// means. A line is the local time, the number and the text, separated by tabs;
// in the text a backslash, a tab, a carriage return and a line feed are
// written \\, \t, \r and \n, so that each message stays on its line:
//
//   2026-07-03 14:05:09 +0200<TAB>+15551234567<TAB>Now playing: ...
#pragma once

#include "platform/sms/SmsDelivery.h"

#include <ctime>
#include <string>

namespace platform {

class OutboxDelivery : public SmsDelivery {
public:
    // `devicePath`: the file, as a device path below the data folder.
    explicit OutboxDelivery(std::u16string devicePath) : devicePath_(std::move(devicePath)) {}

    uint32_t deliver(const SmsMessage& message, SmsDeadline deadline) override;

    // The line of one message, its line feed included.
    static std::string recordOf(const SmsMessage& message, std::time_t when);

private:
    std::u16string devicePath_;
};

} // namespace platform
