#include "Idn.h"

#include <idn2.h>

#include <dlfcn.h>

#include <algorithm>

namespace {

struct TIdn2 {
    decltype(&idn2_to_ascii_8z) ToAscii = nullptr;
    decltype(&idn2_strerror) StrError = nullptr;
    decltype(&idn2_free) Free = nullptr;
    bool Loaded = false;
};

const TIdn2& Idn2() {
    static const TIdn2 library = [] {
        TIdn2 l;
        void* handle = ::dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return l;
        }
        l.ToAscii = reinterpret_cast<decltype(l.ToAscii)>(::dlsym(handle, "idn2_to_ascii_8z"));
        l.StrError = reinterpret_cast<decltype(l.StrError)>(::dlsym(handle, "idn2_strerror"));
        l.Free = reinterpret_cast<decltype(l.Free)>(::dlsym(handle, "idn2_free"));
        l.Loaded = l.ToAscii != nullptr && l.StrError != nullptr && l.Free != nullptr;
        return l;
    }();
    return library;
}

} // namespace

bool DomainToAscii(const std::string& domain, std::string& ascii, std::string& problem) {
    if (std::all_of(domain.begin(), domain.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        ascii = domain;
        return true;
    }
    const TIdn2& idn = Idn2();
    if (!idn.Loaded) {
        problem = "libidn2 (Debian package libidn2-0) is needed for a non-ASCII name";
        return false;
    }
    char* out = nullptr;
    const int rc = idn.ToAscii(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
        problem = idn.StrError(rc);
        return false;
    }
    ascii = out;
    idn.Free(out);
    return true;
}
