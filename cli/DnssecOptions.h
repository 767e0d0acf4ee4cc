#pragma once

#include "Options.h"
#include "Probe.h"

#include <iosfwd>

// --dnssec's set-up before anything is sent: the trust-anchor file read (given, else the
// root's), through the module. 2 on a usage error, already said.
TStop PrepareDnssec(const TOptions& options, TProbeSettings& settings, std::ostream& err);

// Where the root's trust anchor is, from Debian's dns-root-data.
inline constexpr const char* RootAnchorFile = "/usr/share/dns/root.key";
