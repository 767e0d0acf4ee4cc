#pragma once

#include "Options.h"

#include <cstdint>
#include <iosfwd>
#include <string>

// What the option table's rows share with the parser: the value readers, the messages about bad
// values, and the rows that print.
namespace OptionParts {

bool ParseNumber(const std::string& text, long min, long max, long& value);
bool ParseType(const std::string& text, uint16_t& type);

// "invalid WHAT 'VALUE'" and what follows: how every message about a bad value reads.
std::string Invalid(const char* what, const std::string& value, const std::string& rest);

template <typename TNumber>
TUsageProblem SetNumber(const std::string& value, long min, long max, TNumber& field,
                        const char* what, const char* rest) {
    long number = 0;
    if (!ParseNumber(value, min, max, number)) {
        return Invalid(what, value, rest);
    }
    field = static_cast<TNumber>(number);
    return std::nullopt;
}

template <bool TOptions::*Field> TUsageProblem Switch(const std::string&, TOptions& options) {
    options.*Field = true;
    return std::nullopt;
}

template <std::string TOptions::*Field>
TUsageProblem Keep(const std::string& value, TOptions& options) {
    options.*Field = value;
    return std::nullopt;
}

void Usage(std::ostream& out);
void Version(std::ostream& out);

// The help texts that name a default, made from its constant once.
const char* TimeoutHelp();
const char* JobsHelp();

} // namespace OptionParts
