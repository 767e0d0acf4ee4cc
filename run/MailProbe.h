#pragma once

#include "Authority.h"
#include "Batch.h"
#include "Judge.h"
#include "Kinds.h"
#include "MailJudge.h"
#include "Report.h"
#include "SmtpPhase.h"

#include <cstdint>
#include <string>
#include <vector>

// --mail: the records of a domain's mail set-up beside its MX records, asked of every server
// (MailRun), judged kind by kind as the MX answer is (MailJudge), the kinds and their questions in
// mail/Kinds; here the run's last phase, which asks and fetches what the checks of the references
// need.

// What the checks need beyond the answers: where to ask more (the first listed server that
// answered with recursion available, else the first that answered), the domain, the selectors
// and hosts asked, and the time limits.
struct TMailContext {
    std::string Domain; // A-labels
    bool HasResolver = false;
    TTarget Resolver;
    std::string ResolverName;      // the entry as written
    bool ResolverRecurses = false; // it set RA
    size_t HostsInAnswer = 0;      // the reference MX answer's hosts; Hosts holds those checked
    int TimeoutMs = DnsProtocol::DefaultTimeoutMs;
    int Tries = 3;
    std::vector<std::string> Selectors;
    std::vector<TMailTarget> Hosts;
    bool NullMx = false;
    TAuthorityFacts Authority;
    TSmtpOptions Smtp;
    std::vector<TLiveHost> LiveHosts; // the mail hosts SMTP talks to
};

// The mail run's last phase, once every block is out: the servers' agreement on each kind,
// the SPF walk through the reference record's includes and redirects, the MTA-STS policy
// fetched when the domain has one, then the verdict of every kind into findings.MailVerdicts
// (MX from findings itself).
void FinishMail(TMailTally&& tally, const TMailContext& context, TFindings& findings);
