#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// tarnelo-lookup: the window's lookup from a terminal. Returns the exit status: 0 when every
// server gave a usable reply, 1 when one did not, 2 for a usage error or an unreadable list.
int RunLookup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
