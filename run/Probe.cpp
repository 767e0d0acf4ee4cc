#include "Probe.h"

#include "Authority.h"
#include "Batch.h"
#include "ByteStrings.h"
#include "DnsProtocol.h"
#include "DnssecRun.h"
#include "Hosts.h"
#include "MailProbe.h"
#include "MailRun.h"
#include "Reply.h"
#include "Servers.h"
#include "Targets.h"

#include <algorithm>
#include <optional>

using namespace DnsProtocol;

namespace {

TServerReport ReportOf(const TProbeSettings& settings, std::string server, const TTarget& target,
                       TExchangeOutcome&& outcome) {
    TServerReport r;
    r.Server = std::move(server);
    if (target.Resolved) {
        r.Endpoint = target.Server;
    }
    TExchangeResult& result = outcome.Result;
    r.Status = StatusOf(result.Status);
    r.Rcode = result.Rcode;
    r.Error = outcome.Error;
    r.RoundTripMs = outcome.RoundTripMs;
    r.Transport = TransportOf(target, result);
    // A certificate's names and an HTTP header are the peer's words: shown safely.
    r.Reason = PresentRecordText(result.Reason);
    r.Fault = result.Fault;
    r.Usable = result.Status == TExchangeStatus::Ok;
    // NXDOMAIN is the server's answer, not a failure: a typo or a deleted domain shows as one.
    if (result.Status == TExchangeStatus::ErrorRcode && result.Rcode == RcodeNxDomain) {
        r.Usable = true;
        r.NxDomain = true;
    }
    r.Mail = settings.Type == TypeMX;
    // What came of a truncated answer is shown, whatever stopped TCP.
    const bool answered = result.Status == TExchangeStatus::Ok ||
                          result.Status == TExchangeStatus::Truncated ||
                          (result.Status == TExchangeStatus::Refused && result.OverTcp);
    if (answered) {
        if (r.Mail) {
            r.Hosts = MailHostsOf(result.Reply);
        } else {
            r.Texts = RecordTextsOf(result.Reply, settings.Type);
        }
        if (settings.Type != TypeCNAME) {
            r.AliasOf = AliasOf(result.Reply);
        }
    }
    if (answered || r.NxDomain) {
        r.HasTtl = CacheTtl(result.Reply, settings.Type, r.Ttl);
    }
    if (answered || r.NxDomain) {
        r.Signatures = SignaturesOf(result.Reply, settings.Type);
        r.Signed = AnswerSigned(result.Reply, settings.Type);
        // An answer asked without checking was never validated, whatever its header says; nor
        // was one without signatures, whoever sets the bit.
        const bool ad = result.Reply.AuthenticData() && !result.CheckingDisabled;
        r.Validated = ad && r.Signed;
        r.AdUnsigned = ad && !r.Signed;
    }
    // SERVFAIL twice, then a signed answer once checking was off: the signatures fail at this
    // server, so its users get no answer at all. What it would have answered is shown.
    if (result.CheckingDisabled && (r.Usable || r.NxDomain)) {
        r.Status = TServerStatus::Bogus;
        r.Usable = false;
        r.NxDomain = false;
        r.Validated = false;
        r.AdUnsigned = false;
    }
    return r;
}

TBatchLimits LimitsOf(const TProbeSettings& settings) {
    TBatchLimits limits;
    limits.TimeoutMs = settings.TimeoutMs;
    limits.Tries = settings.Tries;
    limits.Jobs = settings.Jobs;
    limits.Progress = settings.Progress;
    return limits;
}

// --auth: the zone's servers, found through the server given or the listed ones in turn.
TAuthority AskAuthority(const TProbeSettings& settings, const std::optional<std::string>& wire,
                        const TCompactStrings& servers, const TServerResolver& resolver,
                        TAuthorityFacts& facts) {
    TAuthority authority;
    if (!settings.Auth) {
        return authority;
    }
    facts.Asked = true;
    const std::vector<TTarget> vias = AuthorityVias(settings, servers, resolver);
    if (vias.empty()) {
        authority.Problem = TAuthorityProblem(TAuthorityProblem::TKind::ViaUnresolved);
    } else if (!wire) {
        authority.Problem = TAuthorityProblem(TAuthorityProblem::TKind::DomainNoName);
    } else {
        authority = FindAuthority(*wire, vias, settings.TimeoutMs, settings.Tries, settings.Dnssec);
    }
    facts.Found = !authority.Servers.empty();
    facts.Problem = authority.Problem;
    facts.Zone = authority.Zone;
    facts.ZoneWire = authority.ZoneWire;
    for (const TSkippedAddress& s : authority.Skipped) {
        facts.Skipped.push_back({s.Name, s.Address});
    }
    for (const TCappedName& c : authority.Capped) {
        facts.Capped.push_back({c.Name, c.Given, c.Asked});
    }
    facts.Delegation = authority.Delegation;
    return authority;
}

// What the servers' phase leaves for the later ones when the blocks are held: every report,
// the listed ones in the order asked and the authoritative ones after them, and where each
// was asked; each authoritative server's SOA serial.
struct TAsked {
    std::vector<TServerReport> Reports;
    std::vector<TTarget> Targets;
    std::vector<std::pair<bool, uint32_t>> Serials;
    std::vector<TReply> Replies; // --dnssec: each listed server's reply, as asked
};

// The listed servers, the authoritative ones, then each authoritative server's SOA, in one
// batch. A report goes to stream as it ends unless held.
class TServersPhase {
public:
    using TStream = std::function<void(size_t position, const TServerReport& report)>;
    TServersPhase(const TProbeSettings& settings, const TCompactStrings& servers,
                  const TServerResolver& resolver, const std::vector<uint32_t>& order,
                  const TAuthority& authority, const TAuthorityFacts& facts)
        : FSettings(settings), FServers(servers), FResolver(resolver), FOrder(order),
          FAuthority(authority), FFacts(facts) {}

    TAsked Run(bool held, const TStream& stream) {
        const size_t n = FOrder.size();
        const size_t total = n + FAuthority.Servers.size();
        TAsked asked;
        asked.Serials.assign(FAuthority.Servers.size(), {false, 0});
        asked.Reports.resize(held ? total : 0);
        asked.Targets.resize(held ? total : 0);
        asked.Replies.resize(FSettings.Dnssec ? n : 0);
        AskAll(
            total + FAuthority.Servers.size(), [&](size_t i) { return Question(i); },
            LimitsOf(FSettings),
            [&](size_t i, TExchangeOutcome&& outcome) {
                if (i >= total) {
                    const TExchangeResult& soa = outcome.Result;
                    auto& [has, serial] = asked.Serials[i - total];
                    has = soa.Status == TExchangeStatus::Ok && soa.Reply.Authoritative() &&
                          SoaSerial(soa.Reply, serial);
                    return;
                }
                // Fetched again rather than kept: a million servers cost memory only for the
                // exchanges in flight, and the loop holds those.
                TTarget target = Target(i);
                TServerReport r = Report(i, target, std::move(outcome));
                if (FSettings.Dnssec && i < n) {
                    asked.Replies[i] = std::move(outcome.Result.Reply);
                }
                if (held) {
                    asked.Targets[i] = std::move(target);
                    asked.Reports[i] = std::move(r);
                } else {
                    stream(i, r);
                }
            });
        return asked;
    }

private:
    // Where question i goes: a listed server or an authoritative one (its answer, then its SOA).
    TTarget Target(size_t i) const {
        const size_t n = FOrder.size();
        if (i < n) {
            return FResolver.Target(FOrder[i]);
        }
        const TAuthServer& a = FAuthority.Servers[(i - n) % FAuthority.Servers.size()];
        return {a.Address, a.HasAddress, nullptr};
    }

    std::pair<TTarget, TQuestion> Question(size_t i) const {
        const size_t n = FOrder.size();
        TQuestion q;
        if (i < n) {
            q.Name = FSettings.Domain;
            q.Type = FSettings.Type;
            q.Dnssec = true;
            return {Target(i), std::move(q)};
        }
        const size_t authCount = FAuthority.Servers.size();
        if (i >= n + authCount) {
            q.NameWire = FAuthority.ZoneWire;
            q.Type = TypeSOA;
        } else {
            q.Name = FSettings.Domain;
            q.Type = FSettings.Type;
            q.Dnssec = true; // the zone's signatures and their dates
        }
        q.RecursionDesired = false;
        return {Target(i), std::move(q)};
    }

    TServerReport Report(size_t i, const TTarget& asked, TExchangeOutcome&& outcome) {
        const size_t n = FOrder.size();
        std::string name =
            i < n ? PresentUtf8Text(FServers[FOrder[i]]) : FAuthority.Servers[i - n].Name;
        const bool authoritative = i >= n;
        // Only an answer with authority is the zone's: a lame server's is not.
        const bool lame = authoritative && IsLame(outcome.Result, true);
        TServerReport r = ReportOf(FSettings, std::move(name), asked, std::move(outcome));
        r.Authoritative = authoritative;
        r.Index = i < n ? FOrder[i] : i - n;
        if (lame) {
            r.Status = TServerStatus::Lame;
            r.Usable = false;
            r.NxDomain = false;
        }
        if (authoritative) {
            r.Zone = FFacts.Zone;
        }
        return r;
    }

    const TProbeSettings& FSettings;
    const TCompactStrings& FServers;
    const TServerResolver& FResolver;
    const std::vector<uint32_t>& FOrder;
    const TAuthority& FAuthority;
    const TAuthorityFacts& FFacts;
};

// A TLSA question to one of the zone's servers. When a mail host lies outside the zone, none
// goes there (their refusal would be noise) and DANE is judged by the listed servers alone.
bool AskedOfZone(const TBatchQuestion& q, const std::vector<TServerReport>& reports) {
    return q.Ask.Type == TypeTLSA && reports[q.Target].Authoritative;
}

bool DaneOutsideZone(const TAuthorityFacts& facts, const std::vector<TBatchQuestion>& questions) {
    return facts.Found && std::any_of(questions.begin(), questions.end(), [&](const auto& q) {
               return q.Ask.Type == TypeTLSA && !IsInZone(facts.ZoneWire, q.Ask.NameWire);
           });
}

// The zone's servers' blocks hold only what they were asked.
void DropZoneDane(const std::vector<TMailQuestion>& questions, size_t listed,
                  std::vector<TServerReport>& reports) {
    for (size_t i = listed; i < reports.size(); ++i) {
        std::vector<TMailAnswer>& answers = reports[i].MailAnswers;
        if (answers.size() != questions.size()) {
            continue;
        }
        std::vector<TMailAnswer> kept;
        for (size_t k = 0; k < answers.size(); ++k) {
            if (questions[k].Kind != TMailKind::Dane) {
                kept.push_back(std::move(answers[k]));
            }
        }
        answers = std::move(kept);
    }
}

// The host lookups of --hosts and the questions of --mail, in one batch. Returns the mail
// questions; each report's MailAnswers answer them.
std::vector<TMailQuestion> AskHostsAndMail(const TProbeSettings& settings,
                                           const TAuthorityFacts& facts, size_t listed,
                                           TAsked& asked, TMailContext& mail) {
    if (!settings.MailCheck && !settings.Hosts) {
        return {};
    }
    std::vector<TBatchQuestion> mailQuestions;
    std::optional<TMailLookups> lookups;
    if (settings.MailCheck) {
        mail.Domain = settings.Domain;
        mail.TimeoutMs = settings.TimeoutMs;
        mail.Tries = settings.Tries;
        mail.Selectors = settings.Selectors;
        mail.Authority = facts;
        lookups.emplace(settings, facts, listed, asked.Reports, mail, mailQuestions);
    }
    std::vector<TBatchQuestion> questions;
    THostLookups hosts(asked.Reports, questions);
    const size_t first = questions.size();
    const bool daneOutside = DaneOutsideZone(facts, mailQuestions);
    std::vector<size_t> mailOf; // which of the mail questions each one asked is
    for (size_t k = 0; k < mailQuestions.size(); ++k) {
        if (!daneOutside || !AskedOfZone(mailQuestions[k], asked.Reports)) {
            mailOf.push_back(k);
            questions.push_back(std::move(mailQuestions[k]));
        }
    }
    AskAll(asked.Targets, questions, LimitsOf(settings), [&](size_t n, TExchangeOutcome&& o) {
        if (n < first) {
            hosts.Take(n, o);
        } else {
            lookups->Take(mailOf[n - first], std::move(o));
        }
    });
    hosts.Settle();
    if (!lookups) {
        return {};
    }
    lookups->ChooseResolver(asked.Targets, mail);
    if (daneOutside) {
        DropZoneDane(lookups->Questions(), listed, asked.Reports);
    }
    return lookups->Questions();
}

// The zone's own TTL for the RRset, what an authoritative server says with authority, to each
// listed server; each authoritative server's serial to its report.
void ZoneFacts(size_t listed, TAsked& asked) {
    std::vector<TServerReport>& reports = asked.Reports;
    const auto zone =
        std::find_if(reports.begin() + static_cast<std::ptrdiff_t>(listed), reports.end(),
                     [](const TServerReport& r) { return r.Usable && r.HasTtl; });
    for (size_t i = 0; i < reports.size(); ++i) {
        if (i < listed && zone != reports.end()) {
            reports[i].ZoneTtl = zone->Ttl;
            reports[i].HasZoneTtl = true;
        } else if (i >= listed) {
            reports[i].HasSerial = asked.Serials[i - listed].first;
            reports[i].Serial = asked.Serials[i - listed].second;
        }
    }
}

// The held reports once everything is known, in their turns: the authoritative servers first,
// then the listed ones in list order, each tallied as it goes out.
void HandHeld(const std::vector<uint32_t>& order, std::vector<TServerReport>& reports,
              TProbeSink& sink, TTally& tally, TMailTally& mailTally) {
    const size_t n = order.size();
    const size_t authCount = reports.size() - n;
    for (size_t i = n; i < reports.size(); ++i) {
        sink.Take(i - n, reports[i]);
        tally.AddAuthoritative(reports[i]);
        mailTally.Add(reports[i]);
    }
    for (size_t i = 0; i < n; ++i) {
        tally.AddListed(order[i], reports[i]);
        sink.Take(authCount + i, reports[i]);
        mailTally.Add(reports[i]);
        reports[i] = TServerReport{};
    }
}

} // namespace

TFindings RunProbe(const TProbeSettings& settings, const TCompactStrings& servers,
                   TProbeSink& sink) {
    std::optional<TServerResolver> own;
    const TServerResolver& resolver =
        settings.Resolver != nullptr ? *settings.Resolver : own.emplace(servers);
    std::vector<TFindings::TDuplicate> duplicates;
    const std::vector<uint32_t> order =
        FirstOfEach(servers.Size(), resolver, settings.Ask, duplicates);
    const size_t n = order.size();
    TAuthorityFacts facts;
    const TAuthority authority =
        AskAuthority(settings, settings.DomainWire, servers, resolver, facts);

    TTally tally(settings.Type == TypeMX);
    // Reports stream as they come unless something must be known first.
    const bool held = settings.Auth || settings.Hosts || settings.MailCheck || settings.Dnssec;
    TAsked asked = TServersPhase(settings, servers, resolver, order, authority, facts)
                       .Run(held, [&](size_t i, const TServerReport& r) {
                           tally.AddListed(order[i], r);
                           sink.Take(i, r);
                       });
    TMailContext mail;
    // The serials first: the newest zone's answer names the mail hosts to check.
    if (held) {
        ZoneFacts(n, asked);
        ValidateAnswers(settings, asked.Targets, asked.Replies, asked.Reports);
    }
    const std::vector<TMailQuestion> questions =
        held ? AskHostsAndMail(settings, facts, n, asked, mail) : std::vector<TMailQuestion>{};
    TMailTally mailTally(MailKindsAsked(questions));
    if (held) {
        HandHeld(order, asked.Reports, sink, tally, mailTally);
    }
    TFindings findings =
        Judge(std::move(tally), facts, settings.HasExpect ? &settings.Expect : nullptr);
    findings.Duplicates = std::move(duplicates);
    findings.Domain = settings.Domain;
    if (settings.MailCheck) {
        FinishMail(std::move(mailTally), mail, findings);
    }
    return findings;
}
