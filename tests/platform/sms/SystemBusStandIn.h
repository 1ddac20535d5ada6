// A private D-Bus bus for the SMS tests and the stand-in ModemManager on it.
// The bus is a dbus-daemon of the test's own, in a temporary folder, and the
// program finds it through DBUS_SYSTEM_BUS_ADDRESS, so no test ever reaches
// the machine's real system bus (and a real modem). Both processes are
// started and stopped by the objects; every wait for them is bounded.
#pragma once

#include "tests/support/TestApp.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harklet::test {

// A child process with its standard output on a pipe and its standard error
// in a file (a bus daemon has things to say that are no concern of a test).
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, const std::filesystem::path& errors);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0; }
    // The next line of its output, waiting at most this long; none on time-out or end.
    std::optional<std::string> readLine(int milliseconds);

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
};

// Points DBUS_SYSTEM_BUS_ADDRESS at the address for its lifetime.
class SystemBusAddress {
public:
    explicit SystemBusAddress(const std::string& address);
    ~SystemBusAddress();

private:
    std::optional<std::string> previous_;
};

// A system bus where nothing listens: the program finds no ModemManager.
class NoSystemBus {
public:
    NoSystemBus() : address_("unix:path=" + (folder_.path() / "no-bus").string()) {}

private:
    TempFolder folder_;
    SystemBusAddress address_;
};

// A system bus that takes connections and never says a word, as a daemon that hangs.
class SilentSystemBus {
public:
    SilentSystemBus();
    ~SilentSystemBus();
    bool ready() const { return listener_ >= 0; }

private:
    TempFolder folder_;
    int listener_ = -1;
    std::optional<SystemBusAddress> address_;
};

class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    bool ready() const { return address_.has_value(); }
    const std::filesystem::path& folder() const { return folder_.path(); }

private:
    TempFolder folder_;
    std::optional<ChildProcess> daemon_;
    std::optional<std::string> address_;
    std::optional<SystemBusAddress> variable_;
};

struct ModemManagerOptions {
    int modems = 1;
    int plainModems = 0;
    std::string refuse; // the D-Bus error name every Send raises; empty: it sends
    double delaySeconds = 0;
};

// One message as the stand-in received it (or a deletion of one).
struct ModemRecord {
    std::string send; // the SMS object's path; empty for a deletion
    std::string deleted;
    std::string number;
    std::string text;
    int messageClass = 0;
    bool deliveryReport = false;
    bool refused = false;
};

class ModemManagerStandIn {
public:
    ModemManagerStandIn(const PrivateSystemBus& bus, ModemManagerOptions options = {});
    ~ModemManagerStandIn();
    bool ready() const { return ready_; }
    // What reached the stand-in so far, in order.
    std::vector<ModemRecord> records() const;

private:
    std::filesystem::path record_;
    std::optional<ChildProcess> process_;
    bool ready_ = false;
};

} // namespace harklet::test
