// The ModemManager delivery from its module, loaded with dlopen the first time
// a message is shared. The module lies in the build tree's modules folder for
// a program run from the build tree, else in LIBDIR/harklet beside the
// installed program's BINDIR.
#pragma once

#include "platform/sms/ModemManagerDelivery.h"

#include <cstdint>
#include <memory>

namespace platform {

// ModemManagerDelivery::find, run in the module. Without the module (a clear
// line on standard error says why, once) there is no delivery and failure is
// E_FAIL, as with no ModemManager on the bus.
std::unique_ptr<SmsDelivery> findModemManagerDelivery(ModemManagerDelivery::Activation activation, SmsDeadline deadline,
                                                      uint32_t& failure);

// The module's entry point: ModemManagerDelivery::find, its delivery released.
using FindModemManagerDelivery = SmsDelivery* (*)(ModemManagerDelivery::Activation activation, SmsDeadline deadline,
                                                  uint32_t* failure);
inline constexpr const char* MODEM_MANAGER_ENTRY = "harklet_find_modem_manager_delivery";

} // namespace platform
