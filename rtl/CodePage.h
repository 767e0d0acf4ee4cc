#pragma once

#include <string>
#include <string_view>

// The tool's 8-bit code page is Windows-1252. This module is the only place that converts
// between it and Unicode. A character the code page cannot hold becomes DefaultAnsiChar.
inline constexpr char DefaultAnsiChar = '?';

// The five bytes Windows leaves unassigned: they map to the C1 control of the same number and
// back, as Windows does, so that they survive a round trip.
bool IsUnassignedByte(unsigned char c) noexcept;

std::u16string AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::u16string_view wide);

// UTF-8 for terminals; malformed UTF-8 sequences become DefaultAnsiChar.
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);
