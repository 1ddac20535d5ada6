// The ways the SMS service can hand a message on: one interface, so that a
// session does not care whether its messages go to a modem or to the outbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

using SmsDeadline = std::chrono::steady_clock::time_point;

// A message as the service hands it on: UTF-8 texts, checked already.
struct SmsMessage {
    std::string number; // "+" and digits for an international number
    std::string text;
    uint32_t messageClass = 1;
};

class SmsDelivery {
public:
    virtual ~SmsDelivery() = default;
    // An SMS result code: 0 once the message is handed on.
    virtual uint32_t deliver(const SmsMessage& message, SmsDeadline deadline) = 0;
};

} // namespace platform
