#pragma once

#include "Findings.h"

#include <string>
#include <vector>

// DMARC records (RFC 7489) at _dmarc.DOMAIN: which TXT records are DMARC records and what
// the one that counts says.

// Tag-list records whose first tag is v=DMARC1 (RFC 7489 6.6.3: the others are discarded).
bool IsDmarcRecord(const std::string& text);

// Of _dmarc's TXT records: none (saying what was found instead), several, p missing or not
// none/quarantine/reject, a bad sp or np, pct not 0-100 (problems); p=none, sp=none or np=none
// under an enforcing p, pct below 100 (warnings).
std::vector<TMailFinding> CheckDmarcRecords(const std::vector<std::string>& txt);
