#pragma once

#include "CompactStrings.h"
#include "Judge.h"
#include "Report.h"

#include <nlohmann/json.hpp>

// --dnssec in the JSON document: a server's result and chain; the summary's validation.
nlohmann::json ServerDnssecJson(const TServerReport& report);
nlohmann::json ValidationJson(const TFindings& findings, const TCompactStrings& servers);
