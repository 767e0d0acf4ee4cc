#pragma once

#include "Judge.h"
#include "Report.h"
#include "Status.h"
#include "Verdict.h"

#include <string>

// The reasons and sentences a person reads of the run's values: why a server gave no answer,
// how an answer differs, who is lame and where a server was asked.

// Why a server's reply was not usable.
std::string StatusReason(TServerStatus status, int rcode, int timeoutMs, int error);
// "does not answer for ZONE with authority": what a lame server does. ZONE in presentation form.
std::string NotAuthoritativeFor(const std::string& zone);
// "the server at 127.0.0.1:53 does not speak TLS: it closed the connection"; "the server" alone
// without an address.
std::string NotTlsText(TChannelFault fault, const std::optional<TEndpoint>& at);
// Why the report's reply was not usable.
std::string WhyOf(const TServerReport& report, int timeoutMs);
// Why one of --mail's answers is not usable.
std::string MailAnswerWhy(const TMailAnswer& answer, int timeoutMs);
// What a person reads of a difference: "missing 10 a.example; extra 5 b.example; ...".
// shortRecords: a record over 80 characters shortened (ShortRecord), as a text line shows it.
std::string DescribeDifference(const TDifference& difference, bool shortRecords = false);
// Why there is no authoritative answer (findings.AuthoritativeUnusable).
std::string AuthorityProblem(const TFindings& findings);
// Where a server was asked, as the summary names it: "192.0.2.1", "2001:db8::1" without the
// port; "no address" for none.
std::string HostText(const std::optional<TEndpoint>& endpoint);
// What is wrong with a mail host.
std::string HostProblemText(const THostProblem& problem);
// "HOST: PROBLEM", as a mail host's problem is reported.
std::string HostProblemLine(const std::string& host, const THostProblem& problem);
// A --mail verdict's findings as shown: its checks', then its hosts' problems.
std::vector<TMailFinding> ShownFindings(const TMailVerdict& verdict);
// A finding's line in the text: "Problem: SPF: …", "Warning: DMARC: …", or a note alone.
std::string MailFindingLine(TMailKind kind, const TMailFinding& finding);
// "problem", "warning" or "note".
const char* MailLevelName(TMailLevel level);
// "NAME (ADDRESS)" for an authoritative server, NAME in presentation form.
std::string AuthoritativeName(const std::string& name, const std::optional<TEndpoint>& endpoint);
// The report's server as shown: a listed entry as the user wrote it, an NS name in UTF-8.
std::string ServerName(const TServerReport& report);

// A record as one line: "10 mx.example" for a mail host, the text alone otherwise.
std::string RecordText(const TRecord& record);

// Said when -t SPF found no records, or nothing for the run's type: SPF lives in TXT records.
std::string SpfTypeHint(uint16_t type, const TFindings& findings);

// What the MTA-STS verdict's fetched policy tells senders: "policy fetched over HTTPS: mode
// enforce, max_age 604800, covers every mail host"; empty without a policy.
std::string PolicyText(const TMailVerdict& verdict);

// A kind whose reference answer holds no record: no server publishes it.
bool NotPublished(const TMailVerdict& verdict);

// Answers traced to the zone's servers, and times.
// Where a listed server's differing answer comes from: "the answer ns2.example (serial 7,
// behind) still gives: it will not clear until ns2.example catches up".
std::string SourceText(const TAuthoritativeSource& source);
// A listed server's TTL beside the zone's: "TTL 86382, as ns2.example gives it", "TTL 86400
// above the zone's 3600".
std::string TtlMarkText(const TTtlMark& mark);
// "Mail: senders whose resolvers ask ns2.example are sent to its old mail hosts: 10 a.example".
std::string BehindMailText(const std::string& server, const std::string& hosts);
