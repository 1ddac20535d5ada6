// The entry point of the ModemManager module (sms-modemmanager.so), which holds
// the delivery and is the only part of the program that links GIO: the window
// maps GLib and D-Bus only once a message is first shared.
#include "platform/sms/ModemManagerLoader.h"

extern "C" __attribute__((visibility("default"))) platform::SmsDelivery*
harklet_find_modem_manager_delivery(platform::ModemManagerDelivery::Activation activation,
                                    platform::SmsDeadline deadline, uint32_t* failure)
{
    return platform::ModemManagerDelivery::find(activation, deadline, *failure).release();
}
