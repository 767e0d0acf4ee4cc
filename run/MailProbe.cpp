#include "MailProbe.h"

#include "ByteStrings.h"
#include "Dkim.h"
#include "DnsProtocol.h"
#include "Secure.h"
#include "Spf.h"
#include "Status.h"

#include <algorithm>
#include <optional>

using namespace DnsProtocol;

namespace {

// RFC 8461 3.3: a policy is small, and a sender reads at most this much of it.
constexpr size_t MaxPolicyBytes = size_t{64} * 1024;

// Questions to the first listed server that answered, all at once: for each, whether the name
// exists (an answer that is not NXDOMAIN) and its TXT texts or addresses.
struct TTxtAnswer {
    bool Replied = false; // an answer, NXDOMAIN included, not a time-out or an error
    bool Exists = false;
    std::vector<std::string> Texts;
    TExchangeStatus Status = TExchangeStatus::TimedOut;
    int Rcode = 0;
    std::string Reason;
};

TTxtAnswer TxtAnswerOf(const TExchangeResult& r, uint16_t type) {
    TTxtAnswer a;
    a.Replied = r.Answered();
    a.Status = r.Status;
    a.Rcode = r.Rcode;
    a.Reason = r.Reason;
    a.Exists = r.Status == TExchangeStatus::Ok;
    if (a.Exists) {
        // An include target or the policy host may be an alias: senders read what is at its end.
        a.Texts = type == TypeTXT ? AliasedTxtTextsOf(r.Reply) : AliasedAddressesOf(r.Reply, type);
    }
    return a;
}

TBatchLimits LimitsOf(const TMailContext& context) {
    TBatchLimits limits;
    limits.TimeoutMs = context.TimeoutMs;
    limits.Tries = context.Tries;
    return limits;
}

std::vector<TTxtAnswer> Ask(const TMailContext& context,
                            const std::vector<std::pair<std::string, uint16_t>>& questions) {
    std::vector<TBatchQuestion> batch;
    for (const auto& [name, type] : questions) {
        TBatchQuestion q;
        q.Ask.Name = name;
        q.Ask.Type = type;
        batch.push_back(std::move(q));
    }
    std::vector<TTxtAnswer> out(questions.size());
    AskAll({context.Resolver}, batch, LimitsOf(context), [&](size_t n, TExchangeOutcome&& o) {
        out[n] = TxtAnswerOf(o.Result, questions[n].second);
    });
    return out;
}

// The rounds of an SPF walk as the questions of one fed batch: a round's names go out as the
// loop has room, and once its last answer is in, the answers go to the walk in the order asked
// and the next round begins.
class TSpfRounds {
public:
    TSpfRounds(TSpfWalk& walk, const TMailContext& context)
        : FWalk(walk), FContext(context), FNames(walk.Next()), FAnswers(FNames.size()) {}

    std::optional<std::pair<TTarget, TQuestion>> Next() {
        if (!FNames.empty() && FGiven == FNames.size() && FAnswered == FNames.size()) {
            NextRound();
        }
        if (FGiven == FNames.size()) {
            return std::nullopt;
        }
        TQuestion q;
        q.Name = FNames[FGiven++];
        q.Type = TypeTXT;
        return std::make_pair(FContext.Resolver, std::move(q));
    }

    bool AskedAny() const { return FFirst > 0 || !FNames.empty(); }

    void Take(size_t n, const TExchangeResult& result) {
        FAnswers[n - FFirst] = TxtAnswerOf(result, TypeTXT);
        ++FAnswered;
    }

private:
    TSpfSilence SilenceOf(const TTxtAnswer& a) const {
        TSpfSilence why;
        why.Server = FContext.ResolverName;
        if (a.Status == TExchangeStatus::ErrorRcode) {
            why.Rcode = RcodeName(a.Rcode);
        } else if (a.Status == TExchangeStatus::TimedOut) {
            why.TimeoutMs = FContext.TimeoutMs;
        } else {
            why.Reason = a.Reason.empty() ? StatusName(StatusOf(a.Status)) : a.Reason;
        }
        return why;
    }

    void NextRound() {
        for (size_t i = 0; i < FNames.size(); ++i) {
            // A name without TXT records is a void lookup as NXDOMAIN is (RFC 7208 4.6.4); one
            // that brought no answer stays unknown, not void.
            const TTxtAnswer& a = FAnswers[i];
            if (a.Replied) {
                FWalk.Answer(FNames[i], a.Exists && !a.Texts.empty(), a.Texts);
            } else {
                FWalk.Unanswered(FNames[i], SilenceOf(a));
            }
        }
        FFirst += FNames.size();
        FNames = FWalk.Next();
        FAnswers.assign(FNames.size(), {});
        FGiven = 0;
        FAnswered = 0;
    }

    TSpfWalk& FWalk;
    const TMailContext& FContext;
    std::vector<std::string> FNames;
    std::vector<TTxtAnswer> FAnswers;
    size_t FFirst = 0; // the batch's number of this round's first question
    size_t FGiven = 0;
    size_t FAnswered = 0;
};

// The SPF walk from the one valid SPF record of the reference, all its rounds asked of the
// first listed server that answered in one batch; nothing when there is no such record.
std::vector<TMailFinding> WalkSpf(const std::vector<std::string>& records,
                                  const TMailContext& context) {
    if (records.size() != 1 || !context.HasResolver) {
        return {};
    }
    TSpfRecord top = ParseSpf(records.front());
    if (!top.Valid) {
        return {};
    }
    TSpfWalk walk(ComparableName(context.Domain), std::move(top));
    TSpfRounds rounds(walk, context);
    AskFed([&] { return rounds.Next(); }, LimitsOf(context),
           [&](size_t n, TExchangeOutcome&& o) { rounds.Take(n, o.Result); });
    std::vector<TMailFinding> findings = walk.Findings();
    if (rounds.AskedAny() && !context.ResolverRecurses) {
        findings.push_back(SpfWalkNote(context.ResolverName));
    }
    return findings;
}

// Letters, digits, hyphens and dots only: the domain goes into a URL.
bool IsUrlHost(const std::string& host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// Fetches the policy from https://mta-sts.DOMAIN/.well-known/mta-sts.txt, its host looked up
// at the first listed server that answered.
TPolicyFetch FetchPolicy(const TMailContext& context) {
    using F = TPolicyFetch::TFailure;
    TPolicyFetch fetch;
    fetch.Host = "mta-sts." + ComparableName(context.Domain);
    const std::string& host = fetch.Host;
    fetch.Url = "https://" + host + "/.well-known/mta-sts.txt";
    if (!IsUrlHost(host)) {
        fetch.Failure = F::NoUrlHost;
        return fetch;
    }
    if (!context.HasResolver) {
        fetch.Failure = F::NoResolver;
        return fetch;
    }
    const auto found = Ask(context, {{host, TypeA}, {host, TypeAAAA}});
    if (!found[0].Texts.empty()) {
        fetch.Address = found[0].Texts.front();
    } else if (!found[1].Texts.empty()) {
        fetch.Address = "[" + found[1].Texts.front() + "]";
    } else {
        fetch.Failure = F::NoAddress;
        return fetch;
    }
    THttpsResponse response;
    if (!FetchHttps(fetch.Url, host + ":443:" + fetch.Address, MaxPolicyBytes, context.TimeoutMs,
                    response, fetch.Reason)) {
        fetch.Failure = F::Other;
        return fetch;
    }
    switch (response.Kind) {
    case TarneloHttpsRefused:
        fetch.Failure = F::Refused;
        break;
    case TarneloHttpsTls:
        fetch.Failure = F::Tls;
        fetch.Reason = response.Reason;
        break;
    case TarneloHttpsTimedOut:
        fetch.Failure = F::TimedOut;
        fetch.TimeoutMs = context.TimeoutMs;
        break;
    case TarneloHttpsCompleted:
        fetch.Responded = true;
        fetch.Status = response.Status;
        fetch.ContentType = std::move(response.ContentType);
        fetch.Body = std::move(response.Body);
        fetch.TooLong = response.TooLong;
        break;
    default:
        fetch.Failure = F::Other;
        fetch.Reason = response.Reason;
    }
    return fetch;
}

TDkimKey ReadKey(const std::string& base64, bool ed25519) {
    TDkimKey key;
    std::string reason;
    key.Valid = ReadDkimKeyBits(base64, ed25519, key.Bits, reason);
    key.Problem = reason;
    return key;
}

} // namespace

void FinishMail(TMailTally&& tally, const TMailContext& context, TFindings& findings) {
    TMailAgreement agreement = std::move(tally).Agree(context.Authority);
    TMailFacts facts;
    if (const auto* spf = agreement.Reference(TMailKind::Spf)) {
        facts.SpfWalk = WalkSpf(*spf, context);
    }
    if (const auto* sts = agreement.Reference(TMailKind::MtaSts); sts && HasMtaSts(*sts)) {
        facts.Policy = FetchPolicy(context);
    }
    TSmtpVerdict live;
    if (context.Smtp.Enabled && !context.NullMx && !context.LiveHosts.empty()) {
        live = CheckLiveHosts(context.LiveHosts, context.Smtp, context.TimeoutMs, agreement,
                              facts.Policy.Url.empty() ? nullptr : &facts.Policy);
    }
    findings.MailVerdicts =
        JudgeMail(findings, std::move(agreement), facts, context.Hosts, context.Selectors, ReadKey);
    AttachLiveHosts(std::move(live), findings);
}
