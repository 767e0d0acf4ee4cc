#pragma once

#include "SmtpJudge.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// The live mail hosts in words: each host's line, and each finding's sentence, in UTF-8 with
// the hosts' and the peers' words in presentation form.

// A listed server's name as the writer shows it.
using TServerNamer = std::function<std::string(uint32_t)>;

// "SMTP mx1.shop.test: 192.0.2.25 STARTTLS, TLS 1.3, certificate for …; 2001:db8::25 …".
std::string SmtpHostLine(const TSmtpHostVerdict& host);

// A finding's sentence, without "Problem: SMTP: ". now: for the cache times' clock.
std::string SmtpFindingText(const TSmtpFinding& finding, const TServerNamer& server,
                            std::time_t now);

// "Problem: SMTP: …", "Warning: DANE: …".
std::string SmtpFindingLine(const TSmtpFinding& finding, const TServerNamer& server,
                            std::time_t now);

// The text's lines: the DANE lines of stale servers, then each host's line and its findings,
// then the findings about no one host.
std::vector<std::string> SmtpTextLines(const TSmtpVerdict& verdict, const TServerNamer& server,
                                       std::time_t now);

// "TLS 1.3" of "TLS1.3".
std::string TlsVersionText(const std::string& version);

// A TLSA record as its presentation form: "3 1 1 0A1B…".
std::string TlsaText(const TSmtpTlsa& record);

// "2027-02-01" and "2027-02-01T00:00:00Z".
std::string DayText(int64_t when);
std::string IsoText(int64_t when);
