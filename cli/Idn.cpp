/*
 * Turns a user's domain into the ASCII form that is sent, and checks it first. CheckDomain refuses
 * empty input, URLs and mail addresses, and hints at the domain inside one when that domain would
 * itself pass. It then hands the name to DomainToAscii, which copies pure ASCII and converts
 * anything else through libidn2, opened with dlopen on first need. Last, the wire conversion's
 * limits are checked, and the message names which one failed.
 */
#include "Idn.h"

#include "ByteStrings.h"
#include "Reply.h"

#include <idn2.h>

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string_view>

namespace {

// Entry points found in libidn2. Loaded is true only when all three were found, and the pointers
// are not used otherwise.
struct TIdn2 {
    decltype(&idn2_to_ascii_8z) ToAscii = nullptr;
    decltype(&idn2_strerror) StrError = nullptr;
    decltype(&idn2_free) Free = nullptr;
    bool Loaded = false;
};

// Loads the library once per process through a function-local static, so later calls reuse the
// first result. The handle is not closed, so the pointers stay valid. A failed dlopen or any
// missing symbol leaves Loaded false.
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
    // Only a name with a byte of 0x80 or above needs libidn2. Other names are copied unchanged,
    // letter case included.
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
    // On success the library allocates out, which is handed back to the library's own free after
    // copying.
    const int rc = idn.ToAscii(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
        problem = idn.StrError(rc);
        return false;
    }
    ascii = out;
    idn.Free(out);
    return true;
}

namespace {

// The host of a URL ("https://user@shop.test:8443/path" gives shop.test), or nothing when text
// is none.
std::optional<std::string> UrlHost(std::string_view text) {
    const size_t scheme = text.find("://");
    if (scheme == std::string_view::npos || scheme == 0 ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(scheme), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' ||
                   c == '.';
        })) {
        return std::nullopt;
    }
    std::string_view host = text.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
        host.remove_prefix(at + 1);
    }
    // A bracketed IPv6 literal keeps its colons, and any port with them. Any other host ends at
    // its first colon, so ":8443" is dropped.
    if (host.rfind('[', 0) != 0) {
        host = host.substr(0, host.find(':'));
    }
    return std::string(host);
}

// What the user meant by a DOMAIN that is a URL or a mail address, and what it is; the name is
// empty when none is to be seen in it.
struct TMeantDomain {
    const char* What;
    std::string Name;
};

std::optional<TMeantDomain> MeantDomain(const std::string& domain) {
    if (std::optional<std::string> host = UrlHost(domain)) {
        return TMeantDomain{"a URL", std::move(*host)};
    }
    const size_t at = domain.rfind('@');
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return TMeantDomain{"a mail address", domain.substr(at + 1)};
}

} // namespace

bool CheckDomain(const std::string& domain, std::string& ascii, std::string& problem) {
    const std::string quoted = "'" + PresentUtf8Text(domain) + "'";
    if (domain.empty()) {
        problem = "the domain is empty";
        return false;
    }
    if (const std::optional<TMeantDomain> meant = MeantDomain(domain)) {
        std::string name;
        std::string unused;
        problem = "invalid domain name " + quoted + ": it is " + meant->What;
        // The hint only names what is a domain itself.
        if (!meant->Name.empty() && meant->Name != "." && CheckDomain(meant->Name, name, unused)) {
            problem += "; did you mean " + PresentUtf8Text(meant->Name) + "?";
        }
        return false;
    }
    std::string reason;
    if (!DomainToAscii(domain, ascii, reason)) {
        problem = "invalid domain name " + quoted + ": " + reason;
        return false;
    }
    if (ascii == ".") {
        ascii.clear(); // the root's name is no label at all
        return true;
    }
    std::string wire;
    // When the wire conversion fails, the labels are scanned to say why. An empty label is
    // reported before an overlong one, and the total length is blamed only if neither applies. For
    // example, "a..b" gives the empty-label message.
    if (!TextToWireName(ascii, wire)) {
        std::string_view name = ascii;
        if (name.back() == '.') {
            name.remove_suffix(1);
        }
        size_t longest = 0;
        bool empty = name.empty();
        for (size_t start = 0;;) {
            const size_t dot = name.find('.', start);
            const size_t length = (dot == std::string_view::npos ? name.size() : dot) - start;
            longest = std::max(longest, length);
            empty = empty || length == 0;
            if (dot == std::string_view::npos) {
                break;
            }
            start = dot + 1;
        }
        problem = "invalid domain name " + quoted + ": " +
                  (empty          ? std::string("it has an empty label")
                   : longest > 63 ? "a label is longer than 63 bytes"
                                  : "it is longer than 253 characters");
        return false;
    }
    return true;
}
