#pragma once

// Parts of the JSON document that stand alone: the mail kinds' summary, each mail host of a
// block, and the authoritative reference.

#include "CompactStrings.h"
#include "Judge.h"
#include "Report.h"

#include <nlohmann/json.hpp>

nlohmann::json ReferenceJson(const TAuthReference& reference);
// Each mail host with its addresses, its alias and its problems where they were looked up.
nlohmann::json MailHostsJson(const TServerReport& report);
// --mail's verdicts: every kind, those not asked with asked false.
nlohmann::json MailSummaryJson(const TFindings& findings, const TCompactStrings& servers);
