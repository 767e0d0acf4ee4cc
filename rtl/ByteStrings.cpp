/*
 * Compares ASCII text without regard to case, escapes text from servers and users into single
 * lines that are safe to display, and encodes bytes as hex, base64 and base32hex. AppendEscaped
 * and AppendDecimalEscape are shared by the presentation functions, so each one turns an unsafe
 * byte into the same \DDD form and doubles a backslash. PresentUtf8Text also walks UTF-8 sequences
 * through Utf8SequenceAt, so that only malformed bytes and C1 controls are escaped.
 */
#include "ByteStrings.h"

#include "CodePage.h"

// Bytes are compared after folding, then length decides: "abc" sorts before "ABD" because c < d,
// and "ab" sorts before "abc".
int AsciiCompareText(std::string_view a, std::string_view b) noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = AsciiFold(static_cast<unsigned char>(a[i]));
        const unsigned char y = AsciiFold(static_cast<unsigned char>(b[i]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

bool AsciiSameText(std::string_view a, std::string_view b) noexcept {
    // The size test skips the byte walk when the lengths differ.
    return a.size() == b.size() && AsciiCompareText(a, b) == 0;
}

bool IsUnsafeByte(unsigned char c) noexcept {
    return c < 0x20 || c == 0x7F || IsUnassignedByte(c);
}

// The escape always has three digits, so a following digit cannot join it: 10 gives "\010" and 255
// gives "\255".
void AppendDecimalEscape(std::string& out, unsigned char c) {
    out += '\\';
    out += static_cast<char>('0' + c / 100);
    out += static_cast<char>('0' + c / 10 % 10);
    out += static_cast<char>('0' + c % 10);
}

namespace {

void AppendEscaped(std::string& out, std::string_view text, bool escapeSpace) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // With escapeSpace set, a space becomes "\032".
        if (IsUnsafeByte(c) || (c == 0x20 && escapeSpace)) {
            AppendDecimalEscape(out, c);
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += ch;
        }
    }
}

} // namespace

std::string PresentHostName(std::string_view name) {
    if (name.empty()) {
        // An empty name is the root.
        return ".";
    }
    std::string out;
    out.reserve(name.size());
    AppendEscaped(out, name, true);
    return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
size_t Utf8SequenceAt(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned min = 0;
    unsigned value = 0;
    if (c < 0x80) {
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        // Lead bytes C0 and C1 are left out because they can only start overlong two-byte forms;
        // lead bytes F5 and above would encode values past U+10FFFF.
        length = 2, min = 0x80, value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, min = 0x800, value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, min = 0x10000, value = c & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const auto t = static_cast<unsigned char>(text[i + k]);
        if ((t & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (t & 0x3F);
    }
    // min rejects overlong three- and four-byte forms, such as E0 80 80, which decodes to 0.
    // D800-DFFF are UTF-16 surrogates, such as ED A0 80.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    return length;
}

} // namespace

std::string PresentUtf8Text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8SequenceAt(text, i);
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are encoded as C2 80 to C2 9F. These C1 controls are escaped byte by
        // byte, so C2 85 becomes "\194\133".
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (n == 0 || c1 || c < 0x20 || c == 0x7F) {
            // A malformed byte is escaped alone, and the scan restarts at the next byte, which may
            // begin a valid sequence.
            const size_t bad = n == 0 ? 1 : n;
            for (size_t k = 0; k < bad; ++k) {
                AppendDecimalEscape(out, static_cast<unsigned char>(text[i + k]));
            }
            i += bad;
        } else if (c == '\\') {
            out += "\\\\";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string PresentRecordText(std::string_view text) {
    static constexpr std::string_view BlockStart = "DNS: ";
    std::string out;
    out.reserve(text.size());
    // Only the space of a leading "DNS: " is escaped, so the shown text cannot pose as a "DNS: "
    // line; later spaces stay.
    if (text.substr(0, BlockStart.size()) == BlockStart) {
        out += "DNS:\\032";
        text.remove_prefix(BlockStart.size());
    }
    AppendEscaped(out, text, false);
    return out;
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(AsciiFold(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string ComparableName(std::string_view host) {
    // Only one final dot is dropped: "Mail.Example.COM." gives "mail.example.com".
    if (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    return AsciiLower(host);
}

std::string UpperHex(std::string_view bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // The high nibble comes first: byte 0x0F gives "0F".
        out += Digits[c >> 4];
        out += Digits[c & 15];
    }
    return out;
}

std::string Base64Encoded(std::string_view bytes) {
    static constexpr char Digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += Digits[v >> 18];
        out += Digits[(v >> 12) & 63];
        out += Digits[(v >> 6) & 63];
        out += Digits[v & 63];
    }
    // One leftover byte gives two digits and "==", and two leftover bytes give three digits and
    // "=". For example, "M" gives "TQ==".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += Digits[v >> 18];
        out += Digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? Digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// RFC 4648's base32 with the extended hex alphabet, lower case and unpadded, as NSEC3 owners are
// written.
std::string Base32HexEncoded(std::string_view bytes) {
    static constexpr char Digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char ch : bytes) {
        // Only the bits not yet written matter, at most 12 after a byte is added, so the upper
        // bits lost to the shift are never read.
        buffer = (buffer << 8) | static_cast<unsigned char>(ch);
        bits += 8;
        while (bits >= 5) {
            out += Digits[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Leftover bits are padded with zeros on the right. Byte FF gives 'v' from its top five bits,
    // then 's' from its last three bits followed by two zeros.
    if (bits > 0) {
        out += Digits[(buffer << (5 - bits)) & 31];
    }
    return out;
}
