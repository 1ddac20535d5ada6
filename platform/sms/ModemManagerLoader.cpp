// Finds and opens the ModemManager module once; it stays loaded, since the
// deliveries it makes run its code until they are destroyed.
#include "platform/sms/ModemManagerLoader.h"

#include "platform/sms/Sms.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* MODULE_NAME = "sms-modemmanager.so";

// The build tree's modules folder when the program runs from the build tree,
// else the installed folder, relative to the program's own folder.
fs::path moduleFolder()
{
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    fs::path buildTree = fs::weakly_canonical(HARKLET_BUILD_DIR, error);
    if (!program.empty() && !buildTree.empty() &&
        std::mismatch(buildTree.begin(), buildTree.end(), program.begin(), program.end()).first == buildTree.end())
        return fs::path(HARKLET_BUILD_MODULE_DIR);
    return program.parent_path() / HARKLET_INSTALLED_MODULE_DIR;
}

FindModemManagerDelivery loadEntry()
{
    const std::string path = (moduleFolder() / MODULE_NAME).string();
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* problem = module ? nullptr : dlerror();
    void* entry = module ? dlsym(module, MODEM_MANAGER_ENTRY) : nullptr;
    if (module && !entry)
        problem = dlerror();
    if (!entry) {
        std::fprintf(stderr, "harklet: cannot load the ModemManager module %s (%s); messages cannot go to a modem\n",
                     path.c_str(), problem ? problem : "no entry point");
        return nullptr;
    }
    return reinterpret_cast<FindModemManagerDelivery>(entry);
}

} // namespace

std::unique_ptr<SmsDelivery> findModemManagerDelivery(ModemManagerDelivery::Activation activation, SmsDeadline deadline,
                                                      uint32_t& failure)
{
    static const FindModemManagerDelivery find = loadEntry();
    failure = E_FAIL;
    if (!find)
        return nullptr;
    return std::unique_ptr<SmsDelivery>(find(activation, deadline, &failure));
}

} // namespace platform
