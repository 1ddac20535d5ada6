#include "platform/sms/Sms.h"

#include "platform/sms/ModemManagerLoader.h"
#include "platform/sms/OutboxDelivery.h"
#include "platform/text/Utf.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

// An open session: where its messages go, and by when its work must be done.
class SmsSession {
public:
    SmsSession(std::unique_ptr<SmsDelivery> delivery, SmsDeadline deadline)
        : delivery(std::move(delivery)), deadline(deadline)
    {
    }
    std::unique_ptr<SmsDelivery> delivery;
    SmsDeadline deadline;
};

namespace {

// One message: 160 UTF-16 units.
constexpr uint32_t MAX_DATA_BYTES = 320;

std::atomic<uint32_t> timeLimitMilliseconds{SMS_TIME_LIMIT_MILLISECONDS};

// What the program said of the delivery, for the next SmsOpen.
struct DeliveryChoice {
    std::mutex lock;
    std::optional<std::u16string> service;
    std::u16string outbox;
};

DeliveryChoice& deliveryChoice()
{
    static DeliveryChoice choice;
    return choice;
}

enum class ServiceChoice { AUTO, MODEM_MANAGER, OUTBOX };

std::u16string lowerAscii(std::u16string text)
{
    for (auto& c : text)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return text;
}

// The service the program chose: none (the setting missing, or not text) is
// "auto"; none is also the answer for a value that is not one of the three.
std::optional<ServiceChoice> serviceChoice(const std::optional<std::u16string>& service)
{
    if (!service)
        return ServiceChoice::AUTO;
    std::u16string value = *service;
    value = lowerAscii(value);
    if (value == u"auto")
        return ServiceChoice::AUTO;
    if (value == u"modemmanager")
        return ServiceChoice::MODEM_MANAGER;
    if (value == u"outbox")
        return ServiceChoice::OUTBOX;
    return std::nullopt;
}

// The number as the delivery takes it: "+" and digits for an international
// number, digits alone otherwise; none for anything else.
std::optional<std::string> numberOf(const SmsAddress& destination)
{
    std::u16string_view digits = destination.address;
    bool plus = !digits.empty() && digits.front() == u'+';
    if (plus)
        digits.remove_prefix(1);
    constexpr size_t MAX_DIGITS = 20;
    if (digits.empty() || digits.size() > MAX_DIGITS)
        return std::nullopt;
    for (char16_t c : digits)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    if (plus && destination.addressType != SMSAT_INTERNATIONAL && destination.addressType != SMSAT_UNKNOWN)
        return std::nullopt;
    bool international = plus || destination.addressType == SMSAT_INTERNATIONAL;
    return (international ? "+" : "") + utf16ToUtf8(digits);
}

} // namespace

uint32_t smsOpen(std::u16string_view protocol, uint32_t mode, SmsHandle* handle, SmsEvent* messageAvailable)
{
    if (!handle)
        return E_INVALIDARG;
    *handle = nullptr;
    if (messageAvailable)
        *messageAvailable = nullptr;
    if (protocol != SMS_TEXT_PROTOCOL)
        return E_INVALIDARG;
    if (mode & SMS_MODE_RECEIVE)
        return E_NOTIMPL;
    if (mode != SMS_MODE_SEND)
        return E_INVALIDARG;
    std::optional<std::u16string> service;
    std::u16string outbox;
    {
        std::lock_guard guard(deliveryChoice().lock);
        service = deliveryChoice().service;
        outbox = deliveryChoice().outbox;
    }
    std::optional<ServiceChoice> choice = serviceChoice(service);
    if (!choice)
        return E_INVALIDARG;

    SmsDeadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMilliseconds.load());
    std::unique_ptr<SmsDelivery> delivery;
    if (*choice != ServiceChoice::OUTBOX) {
        // "auto" only uses a ModemManager that runs already: it must not make
        // the bus start one just to learn that there is no modem.
        auto activation = *choice == ServiceChoice::MODEM_MANAGER ? ModemManagerDelivery::Activation::ALLOWED
                                                                  : ModemManagerDelivery::Activation::RUNNING_ONLY;
        uint32_t failure = 0;
        delivery = findModemManagerDelivery(activation, deadline, failure);
        if (!delivery && *choice == ServiceChoice::MODEM_MANAGER)
            return failure;
    }
    if (!delivery)
        delivery = std::make_unique<OutboxDelivery>(outbox);
    *handle = new SmsSession(std::move(delivery), deadline);
    return SMS_OK;
}

uint32_t smsSendMessage(SmsHandle handle, const SmsAddress* serviceCentre, const SmsAddress* destination,
                        const void* validityPeriod, const uint8_t* data, uint32_t dataSize, const void* providerData,
                        uint32_t providerDataSize, uint32_t dataEncoding, uint32_t options, uint32_t* messageId)
{
    if (!handle || !destination || (dataSize > 0 && !data))
        return E_INVALIDARG;
    if (serviceCentre || validityPeriod || messageId || dataEncoding != SMSDE_OPTIMAL ||
        options != SMS_OPTION_DELIVERY_NONE)
        return E_NOTIMPL;
    if (!providerData || providerDataSize < sizeof(TextProviderSpecificData))
        return E_INVALIDARG;
    const auto& textData = *static_cast<const TextProviderSpecificData*>(providerData);
    if (textData.messageClass > PS_MESSAGE_CLASS3 || textData.headerDataSize != 0)
        return E_NOTIMPL;

    if (dataSize > MAX_DATA_BYTES)
        return SMS_E_TOO_MUCH_DATA;
    if (dataSize % 2 != 0)
        return SMS_E_INVALID_DATA;
    std::u16string units;
    for (uint32_t i = 0; i < dataSize; i += 2) {
        char16_t c = char16_t(data[i] | (data[i + 1] << 8));
        if (c == 0)
            return SMS_E_INVALID_DATA;
        units += c;
    }
    std::optional<std::string> number = numberOf(*destination);
    if (!number)
        return SMS_E_INVALID_ADDRESS;

    SmsMessage message{*number, utf16ToUtf8(units), textData.messageClass};
    return handle->delivery->deliver(message, handle->deadline);
}

uint32_t smsClose(SmsHandle handle)
{
    if (!handle)
        return E_INVALIDARG;
    delete handle;
    return SMS_OK;
}

std::string smsResultText(uint32_t result)
{
    switch (result) {
    case SMS_OK: return "done";
    case E_NOTIMPL: return "not supported by this SMS service";
    case E_FAIL: return "no modem that can send messages (ModemManager on the system bus)";
    case E_INVALIDARG: return "bad argument, or the setting smsService is not \"modemmanager\", \"outbox\" or \"auto\"";
    case SMS_E_TOO_MUCH_DATA: return "longer than one message";
    case SMS_E_INVALID_DATA: return "not a text";
    case SMS_E_SERVICE_FAILED: return "the SMS service failed";
    case SMS_E_NOT_SUPPORTED: return "not supported by the modem";
    case SMS_E_NOT_ALLOWED: return "not allowed";
    case SMS_E_INVALID_ADDRESS: return "number refused";
    case SMS_E_SIM: return "no SIM card, or a SIM card failure";
    case SMS_E_SIM_LOCKED: return "the SIM card is locked";
    case SMS_E_BUSY: return "the modem is busy";
    case SMS_E_STORAGE: return "no room to keep the message";
    case SMS_E_SMSC_UNKNOWN: return "no message centre known";
    case SMS_E_NOT_READY: return "the modem is not ready";
    case SMS_E_CANCELLED: return "cancelled";
    case SMS_E_SERVICE_GONE: return "the modem went away";
    case SMS_E_NO_NETWORK: return "no network";
    case SMS_E_NETWORK_TIMEOUT: return "the network did not answer";
    case SMS_E_TIMED_OUT: return "no answer in time";
    case SMS_E_NETWORK_REFUSED: return "refused by the network";
    default: return "unknown result";
    }
}

void setSmsDelivery(std::optional<std::u16string> service, std::u16string outbox)
{
    std::lock_guard guard(deliveryChoice().lock);
    deliveryChoice().service = std::move(service);
    deliveryChoice().outbox = std::move(outbox);
}

void setSmsTimeLimit(uint32_t milliseconds) { timeLimitMilliseconds = milliseconds; }

} // namespace platform
