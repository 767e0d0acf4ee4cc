#include "SecureLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#ifndef TARNELO_MODULE_DIR
#define TARNELO_MODULE_DIR "/usr/lib/tarnelo"
#endif

namespace {

constexpr const char* ModuleName = "tarnelo-secure.so";
// Handed to dlopen as it stands, so the package check finds the place in the program.
constexpr char InstalledModule[] = TARNELO_MODULE_DIR "/tarnelo-secure.so";

TSecureSettings GSettings;

// Beside the program (a build tree), else where the package installs it. Both are places only
// whoever installed the program can write to; no variable of the environment is consulted.
void* OpenModule(std::string& failure) {
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string beside(self, static_cast<size_t>(n));
        beside.erase(beside.rfind('/') + 1);
        beside += ModuleName;
        if (::access(beside.c_str(), F_OK) == 0) {
            void* handle = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                failure = ::dlerror();
            }
            return handle;
        }
    }
    void* handle = ::dlopen(InstalledModule, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        failure = ::dlerror();
    }
    return handle;
}

} // namespace

void SetSecureSettings(TSecureSettings settings) {
    GSettings = std::move(settings);
}

const TSecureSettings& SecureSettings() {
    return GSettings;
}

const TarneloSecureApi* SecureModule(std::string& reason) {
    static const TarneloSecureApi* api = nullptr;
    static std::string failure;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string tried;
        void* handle = OpenModule(tried);
        if (handle == nullptr) {
            failure = "the TLS and HTTPS module cannot be loaded: " + tried;
            return;
        }
        using TEntry = const TarneloSecureApi* (*)();
        const auto entry = reinterpret_cast<TEntry>(::dlsym(handle, "TarneloSecure"));
        const TarneloSecureApi* found = entry != nullptr ? entry() : nullptr;
        if (found == nullptr || found->Version != TarneloSecureVersion) {
            failure = "the TLS and HTTPS module is of another version";
            return;
        }
        char text[TarneloReasonSize] = {};
        if (found->Init(GSettings.CaFile.c_str(), GSettings.Insecure ? 1 : 0, text) != 0) {
            failure = text;
            return;
        }
        api = found;
    });
    reason = failure;
    return api;
}
