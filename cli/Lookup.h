#pragma once

#include <iosfwd>
#include <string>
#include <vector>

struct TLookupTerminal {
    // Standard error is a terminal: a run that lasts shows one updating progress line there.
    bool ErrIsTerminal = false;
};

// True while a progress line stands on standard error, for a signal handler to clear it.
bool ProgressLineShown() noexcept;

// tarnelo-lookup. Returns the exit status: 2 for a usage error, an unreadable list or a failure
// of the program itself; else 3 when the servers disagree or a check found a problem; else 1
// when a server gave no usable reply; else 0.
int RunLookup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const TLookupTerminal& terminal = {});
