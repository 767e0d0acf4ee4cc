#pragma once

#include "Options.h"

#include <iosfwd>

// Fills options.Servers (UTF-8) from -f's file or dns.txt when none were given. 2 when the list
// cannot be had or is empty (reported), -1 to go on.
int CollectServers(TOptions& options, std::ostream& err);
