#pragma once

#include "CompactStrings.h"
#include "SmtpJudge.h"

#include <nlohmann/json.hpp>

// --mail's mail.smtp: each live mail host with every address's conversation, certificate and
// DANE match, the findings of each host, and those about no one host.
nlohmann::json SmtpJson(const TSmtpVerdict& verdict, const TCompactStrings& servers);
