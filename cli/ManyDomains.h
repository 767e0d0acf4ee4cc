#pragma once

#include "Options.h"
#include "Probe.h"

#include <iosfwd>

// --domains, and the outputs for scripts and monitoring (--brief, --csv, --nagios) for one
// domain too: each domain gets the checks a one-domain run with the same options gives, all of
// them at once through one event loop within -j exchanges in flight, started in list order; each
// domain is written as soon as it and every earlier one are done. settings: the run's, as made
// for one domain (each domain sets its own name). Returns the exit status: the worst of the
// domains' (2 > 3 > 1 > 0), or the plugin's under --nagios.
int RunDomains(const TOptions& options, const TProbeSettings& settings, std::ostream& out,
               std::ostream& err);

// The output needs the many-domain driver.
bool ManyDomainsOutput(const TOptions& options);
