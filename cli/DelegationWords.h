#pragma once

#include "Judge.h"

#include <string>
#include <vector>

// The delegation's findings as a person reads them, each with its code: "delegation-mismatch"
// for names in one NS set only, "delegation-glue" for glue that is not the host's own address.
struct TDelegationLine {
    const char* Code;
    std::string Text; // UTF-8
};
std::vector<TDelegationLine> DelegationLines(const TFindings& findings);
