#pragma once

#include <iosfwd>
#include <string>
#include <vector>

struct TLookupTerminal {
    // Standard error is a terminal: a run that lasts shows one updating progress line there.
    bool ErrIsTerminal = false;
};

// tarnelo-lookup. Returns the exit status: 0 when every server gave a usable reply, 1 when one
// did not, 2 for a usage error, an unreadable list or a failure of the program itself.
int RunLookup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const TLookupTerminal& terminal = {});
