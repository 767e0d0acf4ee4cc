#pragma once

#include "Batch.h"
#include "Judge.h"
#include "Probe.h"
#include "Servers.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// The run's first phase: which listed entries are asked, and through which servers the
// authoritative ones are found.

// The listed entries to ask, in list order, each server once; the later entries that name a
// server already listed are duplicates. Costs 16 bytes an entry while it runs, nothing after.
std::vector<uint32_t> FirstOfEach(size_t n, const TServerResolver& resolver,
                                  const std::function<bool(size_t)>& ask,
                                  std::vector<TFindings::TDuplicate>& duplicates);

// --auth: the server given, else the first listed ones (also those not asked this time), each
// address once; none that is never asked.
std::vector<TTarget> AuthorityVias(const TProbeSettings& settings, const TCompactStrings& servers,
                                   const TServerResolver& resolver);
