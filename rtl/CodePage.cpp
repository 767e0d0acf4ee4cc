/*
 * Converts text between the Windows-1252 code page and UTF-16 or UTF-8. ByteToUnicode and
 * UnicodeToByte are the two mappings, and every converter sends each character through one of
 * them. As a result, characters with no byte become DefaultAnsiChar, and the five unassigned bytes
 * map to the C1 code points of the same number in both directions.
 */
#include "CodePage.h"

#include <array>
#include <cstdint>

namespace {
// Bytes 0x80-0x9F that the code page leaves without a character.
constexpr std::array<unsigned char, 5> Unassigned = {0x81, 0x8D, 0x8F, 0x90, 0x9D};

// Unicode for bytes 0x80-0x9F; 0 for the unassigned ones.
constexpr std::array<char16_t, 32> High1252 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Bytes outside 0x80-0x9F, and the unassigned ones, keep their value as the code point: 0xE9 gives
// U+00E9 and 0x81 gives U+0081, while 0x80 gives U+20AC from the table.
char16_t ByteToUnicode(unsigned char c) {
    if (c >= 0x80 && c <= 0x9F && !IsUnassignedByte(c)) {
        return High1252[c - 0x80];
    }
    return c;
}

// -1 when the code point has no byte in the code page.
int UnicodeToByte(char32_t u) {
    // Code points below 0x100 that need no table are returned as they are. U+0000 returns here, so
    // the table's zero entries can never match. Other C1 code points, such as U+0085, find no
    // table entry and give -1.
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF) ||
        (u <= 0xFF && IsUnassignedByte(static_cast<unsigned char>(u)))) {
        return static_cast<int>(u);
    }
    // A linear search over the 32 entries: U+20AC gives 0x80.
    for (size_t i = 0; i < High1252.size(); ++i) {
        if (High1252[i] == u) {
            return static_cast<int>(0x80 + i);
        }
    }
    return -1;
}

} // namespace

bool IsUnassignedByte(unsigned char c) noexcept {
    for (const unsigned char u : Unassigned) {
        if (u == c) {
            return true;
        }
    }
    return false;
}

namespace {

char CodePointToAnsi(char32_t u) {
    const int b = UnicodeToByte(u);
    return b < 0 ? DefaultAnsiChar : static_cast<char>(b);
}

void AppendUtf8(std::string& out, char32_t u) {
    // At most three bytes are written, since the only caller passes values from ByteToUnicode,
    // which are all below 0x10000. U+20AC gives E2 82 AC.
    if (u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
}
} // namespace

std::u16string AnsiToWide(std::string_view ansi) {
    std::u16string out;
    out.reserve(ansi.size());
    for (const char ch : ansi) {
        out += ByteToUnicode(static_cast<unsigned char>(ch));
    }
    return out;
}

std::string WideToAnsi(std::u16string_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        const char16_t u = wide[i];
        // A surrogate pair is one character outside the code page: one default character.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            ++i;
            out += DefaultAnsiChar;
            continue;
        }
        // A lone surrogate has no byte in the code page and becomes DefaultAnsiChar.
        out += CodePointToAnsi(u);
    }
    return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
    std::string out;
    out.reserve(ansi.size());
    for (const char ch : ansi) {
        AppendUtf8(out, ByteToUnicode(static_cast<unsigned char>(ch)));
    }
    return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        int extra = 0;
        char32_t u = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Lead bytes C0, C1, F5 and above, and stray continuation bytes each become one
        // DefaultAnsiChar.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            u = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            u = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            u = c & 0x07;
        } else {
            out += DefaultAnsiChar;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < extra; ++k, ++j) {
            if (j >= utf8.size() || (static_cast<unsigned char>(utf8[j]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            u = (u << 6) | (static_cast<unsigned char>(utf8[j]) & 0x3F);
        }
        // Two-byte overlong forms are already excluded by the C2 lower bound on the lead byte.
        const bool overlong = (extra == 2 && u < 0x800) || (extra == 3 && u < 0x10000);
        if (!ok || overlong || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
            out += DefaultAnsiChar;
            // A complete but unacceptable sequence is replaced as a whole. A broken one costs only
            // its lead byte, so the byte that broke it is read again as a new start.
            i = ok ? j : i + 1;
            continue;
        }
        // Valid four-byte code points have no byte in the code page and come out as
        // DefaultAnsiChar.
        out += CodePointToAnsi(u);
        i = j;
    }
    return out;
}
