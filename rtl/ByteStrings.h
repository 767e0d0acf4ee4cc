#pragma once

#include <string>
#include <string_view>

// Case-insensitive order used by string lists and the mail-host sort: ASCII letters are
// folded to lower case, every other byte compares by its value. Deterministic on any locale.
int AsciiCompareText(std::string_view a, std::string_view b) noexcept;
bool AsciiSameText(std::string_view a, std::string_view b) noexcept;

// Text a server sent, made safe to show as one line: bytes 0-31 and 127 become a backslash
// and three decimal digits, a backslash becomes two; every other byte stays as it is.
std::string EscapeControlBytes(std::string_view text);
