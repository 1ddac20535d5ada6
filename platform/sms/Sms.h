// The SMS service (SmsOpen, SmsSendMessage, SmsClose): text messages sent
// through the modem that ModemManager manages on the system bus, or, on a
// machine without one, appended to an outbox file in the data folder so that
// nothing shared is lost. The program chooses (setSmsDelivery): "modemmanager",
// "outbox" or "auto" (the default: the modem when one with messaging is there,
// else the outbox).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class SmsSession;
using SmsHandle = SmsSession*;
// The message-available event of a receiving session; sending sessions get none.
using SmsEvent = const void*;

// The one protocol the service offers: plain text messages.
inline constexpr std::u16string_view SMS_TEXT_PROTOCOL = u"Microsoft Text SMS Protocol";

// Session modes.
constexpr uint32_t SMS_MODE_RECEIVE = 1;
constexpr uint32_t SMS_MODE_SEND = 2;

// Address types.
constexpr uint32_t SMSAT_UNKNOWN = 0;
constexpr uint32_t SMSAT_INTERNATIONAL = 1;
constexpr uint32_t SMSAT_NATIONAL = 2;

// Data encodings and send options.
constexpr uint32_t SMSDE_OPTIMAL = 0;
constexpr uint32_t SMS_OPTION_DELIVERY_NONE = 0;

// Fields of the text protocol's provider-specific data.
constexpr uint32_t PS_MESSAGE_OPTION_NONE = 0;
constexpr uint32_t PS_MESSAGE_CLASS0 = 0;
constexpr uint32_t PS_MESSAGE_CLASS1 = 1;
constexpr uint32_t PS_MESSAGE_CLASS2 = 2;
constexpr uint32_t PS_MESSAGE_CLASS3 = 3;
constexpr uint32_t PSRO_NONE = 0;

// Result codes. 0 is success.
constexpr uint32_t SMS_OK = 0;
constexpr uint32_t E_NOTIMPL = 0x80004001;
constexpr uint32_t E_FAIL = 0x80004005;
constexpr uint32_t E_INVALIDARG = 0x80070057;
// Refusals of a message, by what refused it. The data:
constexpr uint32_t SMS_E_TOO_MUCH_DATA = 0x82000001; // more than one message (160 UTF-16 units) holds
constexpr uint32_t SMS_E_INVALID_DATA = 0x82000002;  // not UTF-16 text, or a zero unit in it
// The service, the modem or its SIM (0x82000100 to 0x8200010F):
constexpr uint32_t SMS_E_SERVICE_FAILED = 0x82000100; // a failure the service does not name
constexpr uint32_t SMS_E_NOT_SUPPORTED = 0x82000101;
constexpr uint32_t SMS_E_NOT_ALLOWED = 0x82000102;
constexpr uint32_t SMS_E_INVALID_ADDRESS = 0x82000103; // a number or parameter it does not take
constexpr uint32_t SMS_E_SIM = 0x82000104;             // no SIM, or a SIM that fails
constexpr uint32_t SMS_E_SIM_LOCKED = 0x82000105;      // the SIM asks for a PIN or PUK
constexpr uint32_t SMS_E_BUSY = 0x82000106;
constexpr uint32_t SMS_E_STORAGE = 0x82000107; // memory full or failing; the outbox cannot be written
constexpr uint32_t SMS_E_SMSC_UNKNOWN = 0x82000108;
constexpr uint32_t SMS_E_NOT_READY = 0x82000109; // the modem is not enabled or not registered
constexpr uint32_t SMS_E_CANCELLED = 0x8200010A;
constexpr uint32_t SMS_E_SERVICE_GONE = 0x8200010B; // the modem or the service went away
// The network (0x82000200 to 0x8200020D):
constexpr uint32_t SMS_E_NO_NETWORK = 0x82000200;
constexpr uint32_t SMS_E_NETWORK_TIMEOUT = 0x82000201;
constexpr uint32_t SMS_E_TIMED_OUT = 0x82000202; // no answer within the service's time limit
constexpr uint32_t SMS_E_NETWORK_REFUSED = 0x82000203;

struct SmsAddress {
    uint32_t addressType = SMSAT_UNKNOWN;
    std::u16string address;
};

// The text protocol's provider-specific data, passed with its full size (688 bytes).
struct TextProviderSpecificData {
    uint32_t messageOptions = PS_MESSAGE_OPTION_NONE;
    uint32_t messageClass = PS_MESSAGE_CLASS1;
    uint32_t replaceOption = PSRO_NONE;
    uint32_t headerDataSize = 0;
    uint8_t headerData[640] = {};
    uint32_t containsEmsHeaders = 0;
    uint32_t protocolId = 0;
    uint8_t reserved[24] = {};
};
static_assert(sizeof(TextProviderSpecificData) == 688);

// Where the next SmsOpen delivers: `service` is "modemmanager", "outbox" or
// "auto" in any case (none is "auto"), `outbox` the device path of the file
// that keeps the messages no modem takes. The program passes its settings
// before each share, so that a changed setting applies to the next one.
void setSmsDelivery(std::optional<std::u16string> service, std::u16string outbox);

// SmsOpen: a session of the protocol for sending, as setSmsDelivery chose.
// Fails (no handle) for another protocol or mode, an unknown service, or
// "modemmanager" with no modem that can send messages.
uint32_t smsOpen(std::u16string_view protocol, uint32_t mode, SmsHandle* handle, SmsEvent* messageAvailable);
// SmsSendMessage: sends data (UTF-16 units, least significant byte first, no
// terminator) to the destination and returns once the service accepted or
// refused it, within the time limit. The service centre, the validity period
// and the message id are not supported: pass none.
uint32_t smsSendMessage(SmsHandle handle, const SmsAddress* serviceCentre, const SmsAddress* destination,
                        const void* validityPeriod, const uint8_t* data, uint32_t dataSize, const void* providerData,
                        uint32_t providerDataSize, uint32_t dataEncoding, uint32_t options, uint32_t* messageId);
// SmsClose.
uint32_t smsClose(SmsHandle handle);

// What a result code means, in a few words, for the log.
std::string smsResultText(uint32_t result);

// The longest the service waits for the modem from one SmsOpen to the end of
// its send: 30 s, unless a test sets another.
constexpr uint32_t SMS_TIME_LIMIT_MILLISECONDS = 30000;
void setSmsTimeLimit(uint32_t milliseconds);

} // namespace platform
