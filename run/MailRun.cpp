#include "MailRun.h"

#include "ByteStrings.h"
#include "DnsProtocol.h"
#include "RecordTypes.h"
#include "Spf.h"
#include "Verdict.h"

#include <algorithm>
#include <unordered_map>

using namespace DnsProtocol;

TMailAnswer MailAnswerOf(const TMailQuestion& question, TExchangeOutcome&& outcome,
                         bool authoritative) {
    TMailAnswer a;
    a.Kind = question.Kind;
    a.Label = question.Label;
    const TExchangeResult& result = outcome.Result;
    a.Status = StatusOf(result.Status);
    a.Rcode = result.Rcode;
    a.Error = outcome.Error;
    a.Reason = PresentRecordText(result.Reason);
    a.Fault = result.Fault;
    // A name without records is an answer: most domains have no DMARC record, say.
    a.Usable = result.Answered();
    if (authoritative && IsLame(result, false)) {
        a.Status = TServerStatus::Lame;
        a.Usable = false;
    }
    if (result.CheckingDisabled) {
        a.Status = TServerStatus::Bogus;
        a.Usable = false;
    }
    if (!a.Usable) {
        return a;
    }
    const uint16_t type = question.Ask.Type;
    if (type == TypeTXT) {
        for (TTxtRecord& r : TxtRecordsOf(result.Reply)) {
            // Other TXT records of the domain (site verifications, say) are not SPF's business.
            if (question.Kind != TMailKind::Spf || IsSpfRecord(r.Joined)) {
                a.Texts.push_back(std::move(r.Shown));
                a.Raw.push_back(std::move(r.Joined));
            }
        }
    } else {
        // Records kept by a provider under an alias of the name are the name's to senders.
        for (const TRecordView* r : AliasedRRset(result.Reply, type)) {
            a.Texts.push_back(PresentRdata(result.Reply, *r));
            a.Raw.emplace_back(result.Reply.Rdata(*r));
        }
    }
    a.HasTtl = CacheTtl(result.Reply, type, a.Ttl);
    // One server's AD bit on records without signatures vouches for nothing.
    a.Validated = result.Reply.AuthenticData() && AnswerSigned(result.Reply, type);
    return a;
}

namespace {

// Whether a server's MX lookup brought a reply at all: the others are not asked again.
bool Replied(const TServerReport& r) {
    switch (r.Status) {
    case TServerStatus::TimedOut:
    case TServerStatus::Unresolved:
    case TServerStatus::Error:
    case TServerStatus::NoPort:
    case TServerStatus::Refused:
    case TServerStatus::Tls:
    case TServerStatus::Http:
        return false;
    default:
        return true;
    }
}

// The labels each host came in, as the first server that gave it sent them, by its name.
using TWiresByName = std::unordered_map<std::string, const std::string*>;
TWiresByName WiresByName(const std::vector<TServerReport>& reports) {
    TWiresByName wires;
    for (const TServerReport& report : reports) {
        for (const TMailHost& h : report.Hosts) {
            wires.try_emplace(ComparableName(h.Host), &h.Wire);
        }
    }
    return wires;
}

// The hosts of the reference MX answer, each once, without the root and address literals.
void ReferenceHosts(const TProbeSettings& settings, const TAuthorityFacts& facts, size_t listed,
                    const std::vector<TServerReport>& reports, TMailContext& context) {
    TTally tally(true);
    for (size_t i = 0; i < reports.size(); ++i) {
        if (i < listed) {
            tally.AddListed(reports[i].Index, reports[i]);
        } else {
            tally.AddAuthoritative(reports[i]);
        }
    }
    const TFindings mx =
        Judge(std::move(tally), facts, settings.HasExpect ? &settings.Expect : nullptr);
    context.NullMx = mx.NullMx;
    if (!mx.HaveReference || mx.NxDomain || mx.NullMx) {
        return;
    }
    // Each host takes the labels its reference record came in; an expected host those of the
    // first server that gave it, and only one no server gave is read from the user's text.
    const auto expected = mx.ExpectedReference ? WiresByName(reports) : TWiresByName{};
    std::vector<const TRecord*> named;
    std::vector<std::pair<uint16_t, std::string>> keys;
    for (const TRecord& r : mx.Reference) {
        if (!ComparableName(r.Text).empty()) {
            named.push_back(&r);
            keys.emplace_back(r.Preference.value_or(0), r.Text);
        }
    }
    context.HostsInAnswer = named.size();
    const std::vector<bool> checked = CheckedHosts(keys);
    for (size_t i = 0; i < named.size(); ++i) {
        const TRecord& r = *named[i];
        if (!checked[i] || IsAddressLiteral(r.Text)) {
            continue;
        }
        TMailTarget target{r.Text, r.Wire};
        if (target.Wire.empty()) {
            const auto it = expected.find(ComparableName(r.Text));
            if (it != expected.end()) {
                target.Wire = *it->second;
            } else if (!TextToWireName(r.Text, target.Wire)) {
                continue;
            }
        }
        if (std::none_of(context.Hosts.begin(), context.Hosts.end(),
                         [&](const TMailTarget& h) { return SameWireName(h.Wire, target.Wire); })) {
            context.Hosts.push_back(std::move(target));
        }
    }
}

} // namespace

TMailLookups::TMailLookups(const TProbeSettings& settings, const TAuthorityFacts& facts,
                           size_t listed, std::vector<TServerReport>& reports,
                           TMailContext& context, std::vector<TBatchQuestion>& questions)
    : FReports(reports), FListed(listed), FRecursive(listed) {
    ReferenceHosts(settings, facts, listed, reports, context);
    context.Smtp = settings.Smtp;
    FQuestions = MailQuestions(settings.Domain, settings.Selectors, context.Hosts, context.NullMx);
    for (size_t i = 0; i < reports.size(); ++i) {
        TServerReport& r = reports[i];
        // Its block and the kinds' verdicts name it as a server without an answer.
        if (!Replied(r)) {
            continue;
        }
        r.MailAnswers.resize(FQuestions.size());
        for (size_t k = 0; k < FQuestions.size(); ++k) {
            TBatchQuestion q{i, FQuestions[k].Ask};
            q.Ask.RecursionDesired = !r.Authoritative;
            questions.push_back(std::move(q));
            FAsked.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(k));
        }
    }
}

void TMailLookups::Take(size_t n, TExchangeOutcome&& outcome) {
    const auto [i, k] = FAsked[n];
    const TExchangeResult& result = outcome.Result;
    if (i < FListed && result.Answered() && (result.Reply.Flags & FlagsRecursionAvailable) != 0) {
        FRecursive = std::min<size_t>(FRecursive, i);
    }
    FReports[i].MailAnswers[k] =
        MailAnswerOf(FQuestions[k], std::move(outcome), FReports[i].Authoritative);
}

void TMailLookups::ChooseResolver(const std::vector<TTarget>& targets,
                                  TMailContext& context) const {
    // A server that does not recurse answers only for its own zones: includes elsewhere would
    // go unanswered through it.
    size_t chosen = FRecursive;
    for (size_t i = 0; i < FListed && chosen == FListed; ++i) {
        if (FReports[i].Usable) {
            chosen = i;
        }
    }
    context.HasResolver = chosen < FListed;
    if (context.HasResolver) {
        context.Resolver = targets[chosen];
        context.ResolverName = FReports[chosen].Server;
        context.ResolverRecurses = chosen == FRecursive;
    }
    context.LiveHosts = GatherLiveHosts(FReports, FListed, context.Hosts);
}
