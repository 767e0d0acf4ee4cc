#pragma once

#include "DnssecChain.h"
#include "Judge.h"
#include "Report.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What --dnssec says: each server's result and why, the block's mark, the summary's lines.

// The result with its reason: "secure", "insecure: test has no DS for shop.test, proven by
// NSEC3", "bogus: the signature over MX expired on 2026-12-01 (key 696)", "indeterminate: …".
std::string DnssecResultText(const TDnssecVerdict& verdict);
// The reason alone; empty for secure.
std::string DnssecReasonText(const TDnssecVerdict& verdict);
// "secure", "insecure", "bogus", "indeterminate"; empty when not validated.
const char* DnssecStatusName(TDnssecStatus status);

// The notes of a block's DNS: line under --dnssec: the result, then what the server itself
// claims; the server's own DNSSEC notes give way to them.
void ValidationNotes(const TServerReport& report, std::vector<std::string>& notes);

// The summary's lines; name gives a listed server as the lines show it.
std::vector<std::string> ValidationLines(const TFindings& findings,
                                         const std::function<std::string(uint32_t)>& name);

// A problem of --dnssec (bogus somewhere, a false AD); and a server without a usable result.
bool DnssecValidationProblem(const TFindings& findings);
bool DnssecValidationUnanswered(const TFindings& findings);
