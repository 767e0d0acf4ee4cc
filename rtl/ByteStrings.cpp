#include "ByteStrings.h"

namespace {
unsigned char FoldAscii(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
} // namespace

int AsciiCompareText(std::string_view a, std::string_view b) noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = FoldAscii(static_cast<unsigned char>(a[i]));
        const unsigned char y = FoldAscii(static_cast<unsigned char>(b[i]));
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
    return a.size() == b.size() && AsciiCompareText(a, b) == 0;
}

namespace {

bool IsUnassignedInCodePage(unsigned char c) noexcept {
    return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

void AppendEscaped(std::string& out, std::string_view text, bool escapeSpace) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || (c == 0x20 && escapeSpace) || IsUnassignedInCodePage(c)) {
            out += '\\';
            out += static_cast<char>('0' + c / 100);
            out += static_cast<char>('0' + c / 10 % 10);
            out += static_cast<char>('0' + c % 10);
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
        return ".";
    }
    std::string out;
    out.reserve(name.size());
    AppendEscaped(out, name, true);
    return out;
}

std::string PresentRecordText(std::string_view text) {
    static constexpr std::string_view BlockStart = "DNS: ";
    std::string out;
    out.reserve(text.size());
    if (text.substr(0, BlockStart.size()) == BlockStart) {
        out += "DNS:\\032";
        text.remove_prefix(BlockStart.size());
    }
    AppendEscaped(out, text, false);
    return out;
}
