#pragma once

#include "Options.h"

#include <iosfwd>

// Fills options.Servers (UTF-8) from -f's file or dns.txt when none were given, reads each entry
// once and notes whether any is TLS or HTTPS (options.AnySecure). 2 when the list cannot be had
// or is empty, or an entry is invalid (reported), nothing to go on.
TStop CollectServers(TOptions& options, std::ostream& err);
