#pragma once

#include <string>
#include <string_view>

// Case-insensitive order used by string lists and the mail-host sort: ASCII letters are
// folded to lower case, every other byte compares by its value. Deterministic on any locale.
// An ASCII letter in lower case; every other byte as it stands.
constexpr unsigned char AsciiFold(unsigned char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
int AsciiCompareText(std::string_view a, std::string_view b) noexcept;
bool AsciiSameText(std::string_view a, std::string_view b) noexcept;
// ASCII letters in lower case, every other byte as it stands.
std::string AsciiLower(std::string_view text);
// Host names compared without regard to ASCII case and a final dot.
std::string ComparableName(std::string_view host);

// Text a server sent, made safe to show as one line of its own, so that no server can split a
// line, fake an empty line or a "DNS: " line, or send a terminal control. Bytes 0-31, 127 and
// the five bytes the code page leaves unassigned (which would reach a terminal as C1 controls)
// become a backslash and three decimal digits; a backslash becomes two.

// Bytes no shown text holds raw: 0-31, 127 and the five bytes the code page leaves unassigned.
bool IsUnsafeByte(unsigned char c) noexcept;
// Appends c as a backslash and three decimal digits.
void AppendDecimalEscape(std::string& out, unsigned char c);

// A mail host in the presentation form of a domain name: the root as ".", a space escaped too.
std::string PresentHostName(std::string_view name);
// Any other record text: the space stays, except as the space of a leading "DNS: ".
std::string PresentRecordText(std::string_view text);

// Text the user typed or listed (UTF-8), made safe the same way for a terminal line and a JSON
// string alike: bytes 0-31 and 127, the bytes of C1 controls (U+0080-U+009F) and every byte
// that is not part of well-formed UTF-8 become \DDD; a backslash becomes two.
std::string PresentUtf8Text(std::string_view text);

// Bytes in upper-case hex digits, two for each byte.
std::string UpperHex(std::string_view bytes);
// RFC 4648 base64, padded.
std::string Base64Encoded(std::string_view bytes);
// RFC 4648's base32 with the extended hex alphabet, lower case and unpadded, as NSEC3 owners are
// written.
std::string Base32HexEncoded(std::string_view bytes);
