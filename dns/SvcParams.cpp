/*
 * Turns the keys and values of SVCB and HTTPS SvcParams into text. SvcKey names a key from a table
 * of the first eight, or as "key" plus its number. SvcParamValue decodes a value by its key and
 * joins list items with commas. A key without its own case falls back to SvcValue's escaped text,
 * which may be quoted.
 */
#include "SvcParams.h"

#include "ByteStrings.h"
#include "RecordTypes.h"

#include <iterator>

namespace {

const char* SvcKeyName(unsigned key) {
    static const char* names[] = {"mandatory", "alpn", "no-default-alpn", "port",
                                  "ipv4hint",  "ech",  "ipv6hint",        "dohpath"};
    // Keys 0 through 7 have names; any larger key gives null, which SvcKey turns into a numbered
    // name.
    return key < std::size(names) ? names[key] : nullptr;
}

// A value of a SvcParam in the form of RFC 9460 2.1: quoted when it holds a space or quote.
std::string SvcValue(std::string_view bytes, bool commasEscaped) {
    std::string out;
    bool quote = false;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes that IsUnsafeByte picks go out through AppendDecimalEscape and never set quote.
        if (IsUnsafeByte(c)) {
            AppendDecimalEscape(out, c);
        } else if (c == '\\' || c == '"' || (commasEscaped && c == ',')) {
            out += '\\';
            out += ch;
        } else {
            // Only a space sets quote: quotes and backslashes are already escaped, so the quoted
            // form needs nothing more.
            quote = quote || c == ' ';
            out += ch;
        }
    }
    return quote ? "\"" + out + "\"" : out;
}

} // namespace

std::string SvcKey(unsigned key) {
    const char* name = SvcKeyName(key);
    return name != nullptr ? name : "key" + std::to_string(key);
}

// The text of one SvcParam's value; false when it does not parse as its key's.
bool SvcParamValue(unsigned key, std::string_view value, std::string& text) {
    switch (key) {
    case 0:
        // The mandatory value is a list of 16-bit keys, so an empty or odd-length value fails. For
        // example, bytes 00 01 00 03 give "alpn,port".
        if (value.empty() || value.size() % 2 != 0) {
            return false;
        }
        for (size_t i = 0; i < value.size(); i += 2) {
            const unsigned k = (static_cast<unsigned char>(value[i]) << 8) |
                               static_cast<unsigned char>(value[i + 1]);
            text += (i == 0 ? "" : ",") + SvcKey(k);
        }
        return true;
    case 1:
        // The alpn value is length-prefixed IDs; a zero length, or one that runs past the value,
        // fails the whole value.
        for (size_t i = 0; i < value.size();) {
            const size_t n = static_cast<unsigned char>(value[i]);
            if (n == 0 || i + 1 + n > value.size()) {
                return false;
            }
            text += (i == 0 ? "" : ",") + SvcValue(value.substr(i + 1, n), true);
            i += 1 + n;
        }
        // An alpn value with no bytes adds no text, so with empty text on entry it fails.
        return !text.empty();
    case 2:
        return value.empty();
    case 3:
        if (value.size() != 2) {
            return false;
        }
        // The port is a big-endian 16-bit number; for example, bytes 01 BB give "443".
        text = std::to_string((static_cast<unsigned char>(value[0]) << 8) |
                              static_cast<unsigned char>(value[1]));
        return true;
    case 4:
    case 6: {
        // ipv4hint holds 4-byte addresses and ipv6hint 16-byte ones; a partial address fails.
        const size_t size = key == 4 ? 4 : 16;
        if (value.empty() || value.size() % size != 0) {
            return false;
        }
        for (size_t i = 0; i < value.size(); i += size) {
            text += (i == 0 ? "" : ",") + AddressText(value.substr(i, size));
        }
        return true;
    }
    case 5:
        // Any length is accepted here, empty included.
        text = Base64Encoded(value);
        return true;
    default:
        // Keys from 7 up, dohpath among them, take the generic form with commas left as they are.
        text = SvcValue(value, false);
        return true;
    }
}
