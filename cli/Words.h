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
std::string DescribeDifference(const TDifference& difference);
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
// "NAME (ADDRESS)" for an authoritative server, NAME in presentation form.
std::string AuthoritativeName(const std::string& name, const std::optional<TEndpoint>& endpoint);
// The report's server as shown: a listed entry as the user wrote it, an NS name in UTF-8.
std::string ServerName(const TServerReport& report);

// A record as one line: "10 mx.example" for a mail host, the text alone otherwise.
std::string RecordText(const TRecord& record);
