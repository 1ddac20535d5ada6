#include "platform/sms/ModemManagerDelivery.h"

#include "platform/sms/Sms.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr const char* SERVICE = "org.freedesktop.ModemManager1";
constexpr const char* MANAGER_PATH = "/org/freedesktop/ModemManager1";
constexpr const char* OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";
constexpr const char* MESSAGING = "org.freedesktop.ModemManager1.Modem.Messaging";
constexpr const char* SMS_INTERFACE = "org.freedesktop.ModemManager1.Sms";

constexpr std::string_view MM_ERROR = "org.freedesktop.ModemManager1.Error.";
constexpr std::string_view BUS_ERROR = "org.freedesktop.DBus.Error.";

struct NamedResult {
    std::string_view name;
    uint32_t result;
};

// ModemManager's core errors.
constexpr NamedResult CORE_ERRORS[] = {
    {"Failed", SMS_E_SERVICE_FAILED},       {"Cancelled", SMS_E_CANCELLED},     {"Aborted", SMS_E_CANCELLED},
    {"Unsupported", SMS_E_NOT_SUPPORTED},   {"NoPlugins", SMS_E_NOT_SUPPORTED}, {"Unauthorized", SMS_E_NOT_ALLOWED},
    {"InvalidArgs", SMS_E_INVALID_ADDRESS}, {"InProgress", SMS_E_BUSY},         {"Retry", SMS_E_BUSY},
    {"WrongState", SMS_E_NOT_READY},        {"Connected", SMS_E_NOT_READY},     {"TooMany", SMS_E_STORAGE},
    {"NotFound", SMS_E_SERVICE_GONE},       {"WrongSimState", SMS_E_SIM},
};

// The errors the modem and the network report (ModemManager's Message and
// MobileEquipment groups share these names).
constexpr NamedResult MODEM_ERRORS[] = {
    {"MeFailure", SMS_E_SERVICE_FAILED},
    {"SmsServiceReserved", SMS_E_NOT_SUPPORTED},
    {"NotAllowed", SMS_E_NOT_ALLOWED},
    {"NotSupported", SMS_E_NOT_SUPPORTED},
    {"InvalidPduParameter", SMS_E_INVALID_ADDRESS},
    {"InvalidTextParameter", SMS_E_INVALID_ADDRESS},
    {"SimNotInserted", SMS_E_SIM},
    {"SimFailure", SMS_E_SIM},
    {"SimWrong", SMS_E_SIM},
    {"SimPin", SMS_E_SIM_LOCKED},
    {"PhSimPin", SMS_E_SIM_LOCKED},
    {"SimPuk", SMS_E_SIM_LOCKED},
    {"SimPin2", SMS_E_SIM_LOCKED},
    {"SimPuk2", SMS_E_SIM_LOCKED},
    {"SimBusy", SMS_E_BUSY},
    {"MemoryFailure", SMS_E_STORAGE},
    {"InvalidIndex", SMS_E_STORAGE},
    {"MemoryFull", SMS_E_STORAGE},
    {"SmscAddressUnknown", SMS_E_SMSC_UNKNOWN},
    {"NoNetwork", SMS_E_NO_NETWORK},
    {"NetworkTimeout", SMS_E_NETWORK_TIMEOUT},
    {"NetworkNotAllowed", SMS_E_NETWORK_REFUSED},
};

// The bus's own errors.
constexpr NamedResult BUS_ERRORS[] = {
    {"ServiceUnknown", SMS_E_SERVICE_GONE},
    {"NameHasNoOwner", SMS_E_SERVICE_GONE},
    {"UnknownObject", SMS_E_SERVICE_GONE},
    {"UnknownMethod", SMS_E_SERVICE_GONE},
    {"UnknownInterface", SMS_E_SERVICE_GONE},
    {"Disconnected", SMS_E_SERVICE_GONE},
    {"NoReply", SMS_E_TIMED_OUT},
    {"Timeout", SMS_E_TIMED_OUT},
    {"TimedOut", SMS_E_TIMED_OUT},
    {"AccessDenied", SMS_E_NOT_ALLOWED},
    {"AuthFailed", SMS_E_NOT_ALLOWED},
    {"InvalidArgs", SMS_E_INVALID_ADDRESS},
    {"NoMemory", SMS_E_STORAGE},
};

template <size_t N>
uint32_t lookUp(const NamedResult (&table)[N], std::string_view name, uint32_t otherwise)
{
    for (const auto& entry : table)
        if (entry.name == name)
            return entry.result;
    return otherwise;
}

uint32_t resultOf(const GError* error)
{
    if (!error)
        return SMS_E_SERVICE_FAILED;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return SMS_E_TIMED_OUT;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
        return SMS_E_SERVICE_GONE;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return SMS_E_CANCELLED;
    if (gchar* name = g_dbus_error_get_remote_error(error)) {
        uint32_t result = ModemManagerDelivery::resultOfErrorName(name);
        g_free(name);
        return result;
    }
    return SMS_E_SERVICE_FAILED;
}

// Milliseconds left before the deadline; 0 or less when it has passed.
int remainingMilliseconds(SmsDeadline deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return int(std::clamp<int64_t>(left.count(), -1, G_MAXINT));
}

// One method call within the deadline. The reply, or none with the result code
// in failure. parameters is consumed.
GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* parameters,
               const GVariantType* replyType, GDBusCallFlags flags, SmsDeadline deadline, uint32_t& failure)
{
    int timeout = remainingMilliseconds(deadline);
    if (timeout <= 0) {
        if (parameters)
            g_variant_unref(g_variant_ref_sink(parameters));
        failure = SMS_E_TIMED_OUT;
        return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, SERVICE, path, interface, method, parameters, replyType, flags,
                                                  timeout, nullptr, &error);
    if (!reply) {
        failure = resultOf(error);
        g_clear_error(&error);
    }
    return reply;
}

// A connection of our own to the bus at the address, or none when it cannot be
// made before the deadline. A bus that accepts the connection and then says
// nothing (a daemon that hangs) would keep the handshake waiting for ever, so
// a watchdog cancels it at the deadline.
GDBusConnection* connectWithin(const char* address, SmsDeadline deadline)
{
    GCancellable* cancellable = g_cancellable_new();
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock guard(lock);
        if (!done.wait_until(guard, deadline, [&] { return finished; }))
            g_cancellable_cancel(cancellable);
    });
    GError* error = nullptr;
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, cancellable, &error);
    {
        std::lock_guard guard(lock);
        finished = true;
    }
    done.notify_one();
    watchdog.join();
    g_clear_error(&error);
    g_object_unref(cancellable);
    return bus;
}

// The object paths of the modems that offer messaging, in order.
std::vector<std::string> messagingModems(GVariant* managedObjects)
{
    std::vector<std::string> modems;
    GVariant* objects = g_variant_get_child_value(managedObjects, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, objects);
    const char* path = nullptr;
    GVariant* interfaces = nullptr;
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        GVariant* messaging = g_variant_lookup_value(interfaces, MESSAGING, G_VARIANT_TYPE("a{sv}"));
        if (messaging) {
            modems.emplace_back(path);
            g_variant_unref(messaging);
        }
        g_variant_unref(interfaces);
    }
    g_variant_unref(objects);
    std::sort(modems.begin(), modems.end());
    return modems;
}

} // namespace

uint32_t ModemManagerDelivery::resultOfErrorName(std::string_view name)
{
    if (name.starts_with(MM_ERROR)) {
        std::string_view rest = name.substr(MM_ERROR.size());
        size_t dot = rest.find('.');
        std::string_view group = rest.substr(0, dot);
        std::string_view error = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        if (group == "Core")
            return lookUp(CORE_ERRORS, error, SMS_E_SERVICE_FAILED);
        if (group == "Message" || group == "MobileEquipment")
            return lookUp(MODEM_ERRORS, error, SMS_E_NETWORK_REFUSED);
        return SMS_E_SERVICE_FAILED;
    }
    if (name.starts_with(BUS_ERROR))
        return lookUp(BUS_ERRORS, name.substr(BUS_ERROR.size()), SMS_E_SERVICE_FAILED);
    return SMS_E_SERVICE_FAILED;
}

std::unique_ptr<ModemManagerDelivery> ModemManagerDelivery::find(Activation activation, SmsDeadline deadline,
                                                                 uint32_t& failure)
{
    failure = E_FAIL;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return nullptr;
    }
    GDBusConnection* bus = connectWithin(address, deadline);
    g_free(address);
    if (!bus)
        return nullptr;
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    uint32_t callFailure = 0;
    GDBusCallFlags flags = activation == Activation::ALLOWED ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START;
    GVariant* reply = call(bus, MANAGER_PATH, OBJECT_MANAGER, "GetManagedObjects", nullptr,
                           G_VARIANT_TYPE("(a{oa{sa{sv}}})"), flags, deadline, callFailure);
    std::vector<std::string> modems;
    if (reply) {
        modems = messagingModems(reply);
        g_variant_unref(reply);
    }
    if (modems.empty()) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return nullptr;
    }
    failure = SMS_OK;
    return std::unique_ptr<ModemManagerDelivery>(new ModemManagerDelivery(bus, modems.front()));
}

ModemManagerDelivery::ModemManagerDelivery(GDBusConnection* bus, std::string modemPath)
    : bus_(bus), modemPath_(std::move(modemPath))
{
}

ModemManagerDelivery::~ModemManagerDelivery()
{
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

uint32_t ModemManagerDelivery::deliver(const SmsMessage& message, SmsDeadline deadline)
{
    // GVariant takes valid UTF-8 only; the service checked, this keeps it so.
    if (!g_utf8_validate(message.text.c_str(), gssize(message.text.size()), nullptr) ||
        !g_utf8_validate(message.number.c_str(), gssize(message.number.size()), nullptr))
        return SMS_E_INVALID_DATA;

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "number", g_variant_new_string(message.number.c_str()));
    g_variant_builder_add(&properties, "{sv}", "text", g_variant_new_string(message.text.c_str()));
    g_variant_builder_add(&properties, "{sv}", "class", g_variant_new_int32(int32_t(message.messageClass)));
    g_variant_builder_add(&properties, "{sv}", "delivery-report-request", g_variant_new_boolean(FALSE));

    uint32_t failure = 0;
    GVariant* created = call(bus_, modemPath_.c_str(), MESSAGING, "Create", g_variant_new("(a{sv})", &properties),
                             G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, deadline, failure);
    if (!created)
        return failure;
    const char* smsPath = nullptr;
    g_variant_get(created, "(&o)", &smsPath);
    std::string sms(smsPath);
    g_variant_unref(created);

    GVariant* sent =
        call(bus_, sms.c_str(), SMS_INTERFACE, "Send", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, deadline, failure);
    if (sent) {
        g_variant_unref(sent);
        return SMS_OK;
    }
    // A message that was refused would stay in the modem's list; one that ran
    // out of time may still be on its way, so it is left alone.
    if (failure != SMS_E_TIMED_OUT) {
        uint32_t ignored = 0;
        if (GVariant* deleted = call(bus_, modemPath_.c_str(), MESSAGING, "Delete", g_variant_new("(o)", sms.c_str()),
                                     nullptr, G_DBUS_CALL_FLAGS_NONE, deadline, ignored))
            g_variant_unref(deleted);
    }
    return failure;
}

} // namespace platform
