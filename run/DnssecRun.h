#pragma once

#include "Probe.h"
#include "Reply.h"
#include "Servers.h"

#include <cstddef>
#include <vector>

// --dnssec: each listed server's chain walked through that server, all of them in one fed
// batch, then checked and judged onto its report.
void ValidateAnswers(const TProbeSettings& settings, const std::vector<TTarget>& targets,
                     std::vector<TReply>& replies, std::vector<TServerReport>& reports);
