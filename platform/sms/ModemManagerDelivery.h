// Messages sent through ModemManager on the system bus, with GDBus: the first
// modem (by object path) that has the Messaging interface creates an SMS with
// the number and the text, which is then sent. Every call is bounded by the
// session's deadline. The bus is found as every D-Bus client finds it
// (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket); the connection is the
// session's own, so a bus that goes away never takes the program with it.
#pragma once

#include "platform/sms/SmsDelivery.h"

#include <memory>
#include <string>
#include <string_view>

typedef struct _GDBusConnection GDBusConnection;

namespace platform {

class ModemManagerDelivery : public SmsDelivery {
public:
    // Whether the look-up may have the bus start ModemManager.
    enum class Activation { ALLOWED, RUNNING_ONLY };

    // The delivery through the first modem with messaging; none, with the
    // reason in failure, when the bus or ModemManager cannot be reached or no
    // modem can send messages.
    static std::unique_ptr<ModemManagerDelivery> find(Activation activation, SmsDeadline deadline, uint32_t& failure);
    ~ModemManagerDelivery() override;

    uint32_t deliver(const SmsMessage& message, SmsDeadline deadline) override;

    // The SMS result code of a D-Bus error name, ModemManager's or the bus's.
    static uint32_t resultOfErrorName(std::string_view name);

private:
    ModemManagerDelivery(GDBusConnection* bus, std::string modemPath);

    GDBusConnection* bus_;
    std::string modemPath_;
};

} // namespace platform
