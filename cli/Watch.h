#pragma once

#include "Blocks.h"
#include "Options.h"
#include "Probe.h"

#include <atomic>
#include <iosfwd>

// --watch: the lookup again every --interval seconds until every server that answers gives the
// reference, or --until runs out. Returns the exit status.
int RunWatch(const TOptions& options, const TProbeSettings& settings, TProgressLine& progress,
             std::ostream& out, std::ostream& err, bool errIsTerminal);

// Set by a signal while a watch runs: the watch says where it stands and ends with 128 + it.
extern std::atomic<int> GWatchStopSignal;
extern std::atomic<bool> GWatchRunning;
