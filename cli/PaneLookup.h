#pragma once

#include "Options.h"

#include <iosfwd>

// --pane: the window's lookup, server by server with a client of its own, on a few threads,
// printed as the window's pane. Returns the exit status.
int RunPane(const TOptions& options, std::ostream& out, std::ostream& err);
