#pragma once

#include "Probe.h"
#include "Reply.h"
#include "Servers.h"

#include <cstddef>
#include <vector>

// --dnssec: each listed server's chain walked through that server, all of them in one fed
// batch, then checked and judged onto its report.
// Under --auth: the zone's DS set as the parent's own authoritative servers give it, found
// through via; false when none of them answered with authority.
bool AskParentDs(const TProbeSettings& settings, const TTarget& via, const std::string& zoneWire,
                 const std::string& parentWire, std::vector<TChainKey>& ds, uint32_t& ttl);

void ValidateAnswers(const TProbeSettings& settings, const std::vector<TTarget>& targets,
                     std::vector<TReply>& replies, std::vector<TServerReport>& reports);
