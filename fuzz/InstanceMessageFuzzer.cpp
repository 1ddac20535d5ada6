// Feeds arbitrary bytes to the single-instance holder as what a second start
// sent over its socket: only bytes that begin with the activation message ask
// for the front.
#include "platform/instance/SingleInstance.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    static constexpr char MESSAGE[] = "activate\n";
    const bool expected = size >= sizeof MESSAGE - 1 && std::memcmp(data, MESSAGE, sizeof MESSAGE - 1) == 0;
    if (platform::SingleInstance::isActivation(received) != expected)
        abort();
    return 0;
}
