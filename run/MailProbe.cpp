#include "MailProbe.h"

#include "ByteStrings.h"
#include "Dkim.h"
#include "Dmarc.h"
#include "DnsProtocol.h"
#include "Policies.h"
#include "Secure.h"
#include "Spf.h"

#include <algorithm>

using namespace DnsProtocol;

namespace {

// RFC 8461 3.3: a policy is small, and a sender reads at most this much of it.
constexpr size_t MaxPolicyBytes = size_t{64} * 1024;

// A TXT record's joined text as one quoted string, in presentation form.
std::string JoinedText(const std::string& raw) {
    std::string out = "\"";
    for (const char c : PresentRecordText(raw)) {
        out += c == '"' ? "\\\"" : std::string(1, c);
    }
    return out + "\"";
}

} // namespace

namespace {

// In the order of TMailKind, which is the order the verdicts are shown in.
struct TMailKindInfo {
    const char* Name;
    const char* Key;
};
constexpr TMailKindInfo KindInfo[] = {
    {"MX", "mx"},           {"SPF", "spf"},         {"DMARC", "dmarc"}, {"DKIM", "dkim"},
    {"MTA-STS", "mta_sts"}, {"TLS-RPT", "tls_rpt"}, {"DANE", "dane"}};

} // namespace

const std::vector<TMailKind>& EveryMailKind() {
    static const std::vector<TMailKind> kinds = {
        TMailKind::Mx,     TMailKind::Spf,    TMailKind::Dmarc, TMailKind::Dkim,
        TMailKind::MtaSts, TMailKind::TlsRpt, TMailKind::Dane};
    return kinds;
}

const char* MailKindName(TMailKind kind) {
    return KindInfo[static_cast<size_t>(kind)].Name;
}

const char* MailKindKey(TMailKind kind) {
    return KindInfo[static_cast<size_t>(kind)].Key;
}

TMailTally::TMailTally(const std::vector<TMailKind>& kinds) {
    for (const TMailKind k : kinds) {
        if (k != TMailKind::Mx) {
            FKinds.push_back({k, TTally(false), {}, {}});
        }
    }
}

void TMailTally::Add(const TServerReport& report) {
    for (TKind& k : FKinds) {
        // One answer per server and kind: a kind of several names (DKIM's selectors, DANE's
        // hosts) is usable when each of them was answered, its records labelled.
        TServerReport s;
        s.Server = report.Server;
        s.Index = report.Index;
        s.Address = report.Address;
        s.Authoritative = report.Authoritative;
        s.Status = TServerStatus::Ok;
        s.Usable = true;
        bool any = false;
        for (const TMailAnswer& a : report.MailAnswers) {
            if (a.Kind != k.Kind) {
                continue;
            }
            any = true;
            if (!a.Usable) {
                if (s.Usable) {
                    s.Status = a.Status;
                    s.Rcode = a.Rcode;
                    s.Error = a.Error;
                    s.Reason = a.Reason;
                }
                s.Usable = false;
                continue;
            }
            if (a.HasTtl) {
                s.Ttl = s.HasTtl ? std::max(s.Ttl, a.Ttl) : a.Ttl;
                s.HasTtl = true;
            }
            const bool labelled = !a.Label.empty();
            for (size_t i = 0; i < a.Texts.size(); ++i) {
                // A TXT record is compared as its strings joined, which is what it says: a
                // key split otherwise by another server's zone file is the same key.
                const std::string shown = k.Kind != TMailKind::Dane && i < a.Raw.size()
                                              ? JoinedText(a.Raw[i])
                                              : a.Texts[i];
                std::string text = labelled ? a.Label + ": " + shown : shown;
                if (i < a.Raw.size() && k.Raw.size() < 10000) {
                    k.Raw.try_emplace(text, a.Label, a.Raw[i]);
                }
                s.Texts.push_back(std::move(text));
            }
            if (k.Kind == TMailKind::Dane && a.Validated && !a.Texts.empty() &&
                !report.Authoritative) {
                k.Validated.insert(a.Label);
            }
        }
        if (!any) {
            s.Usable = false;
            s.Status = report.Status == TServerStatus::Ok ? TServerStatus::TimedOut : report.Status;
        }
        if (report.Authoritative) {
            k.Tally.AddAuthoritative(s);
        } else {
            k.Tally.AddListed(report.Index, s);
        }
    }
}

namespace {

// Questions to the first listed server that answered, all at once: for each, whether the name
// exists (an answer that is not NXDOMAIN) and its TXT texts or addresses.
struct TTxtAnswer {
    bool Replied = false; // an answer, NXDOMAIN included, not a time-out or an error
    bool Exists = false;
    std::vector<std::string> Texts;
};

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
    TBatchLimits limits;
    limits.TimeoutMs = context.TimeoutMs;
    limits.Tries = context.Tries;
    AskAll({context.Resolver}, batch, limits, [&](size_t n, TExchangeOutcome&& o) {
        const TExchangeResult& r = o.Result;
        const uint16_t type = questions[n].second;
        out[n].Replied = r.Answered();
        out[n].Exists = r.Status == TExchangeStatus::Ok;
        if (out[n].Exists) {
            out[n].Texts = type == TypeTXT ? TxtTextsOf(r.Reply) : AddressesOf(r.Reply, type);
        }
    });
    return out;
}

void Append(std::vector<TMailFinding>& to, std::vector<TMailFinding>&& more) {
    for (TMailFinding& f : more) {
        to.push_back(std::move(f));
    }
}

std::vector<TMailFinding> SpfChecks(const std::vector<std::string>& records,
                                    const TMailContext& context) {
    std::vector<TMailFinding> findings = CheckSpfRecords(records);
    if (records.size() != 1 || !context.HasResolver) {
        return findings;
    }
    TSpfRecord top = ParseSpf(records.front());
    if (!top.Valid) {
        return findings;
    }
    TSpfWalk walk(ComparableName(context.Domain), std::move(top));
    for (std::vector<std::string> names = walk.Next(); !names.empty(); names = walk.Next()) {
        std::vector<std::pair<std::string, uint16_t>> questions;
        questions.reserve(names.size());
        for (const std::string& name : names) {
            questions.emplace_back(name, TypeTXT);
        }
        const std::vector<TTxtAnswer> answers = Ask(context, questions);
        for (size_t i = 0; i < names.size(); ++i) {
            // A name without TXT records is a void lookup as NXDOMAIN is (RFC 7208 4.6.4); one
            // that brought no answer stays unknown, not void.
            if (answers[i].Replied) {
                walk.Answer(names[i], answers[i].Exists && !answers[i].Texts.empty(),
                            answers[i].Texts);
            }
        }
    }
    Append(findings, walk.Findings());
    return findings;
}

TMailFinding PolicyProblem(const std::string& url, const std::string& why) {
    return {TMailLevel::Problem, "mta-sts-policy", "the policy " + url + " cannot be had: " + why};
}

// Letters, digits, hyphens and dots only: the domain goes into a URL.
bool IsUrlHost(const std::string& host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// The policy's media type, without parameters, is text/plain (RFC 8461 3.2).
bool IsTextPlain(const std::string& contentType) {
    std::string type = AsciiLower(contentType.substr(0, contentType.find(';')));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.pop_back();
    }
    return type == "text/plain";
}

// Fetches the policy from https://mta-sts.DOMAIN/.well-known/mta-sts.txt and checks it and
// what it says of the mail hosts.
std::vector<TMailFinding> PolicyChecks(const TMailContext& context) {
    const std::string host = "mta-sts." + ComparableName(context.Domain);
    const std::string url = "https://" + host + "/.well-known/mta-sts.txt";
    if (!IsUrlHost(host)) {
        return {PolicyProblem(url, "the domain is no host name for a URL")};
    }
    if (!context.HasResolver) {
        return {PolicyProblem(url, "no listed server answered to look up " + host)};
    }
    std::string address;
    const auto found = Ask(context, {{host, TypeA}, {host, TypeAAAA}});
    if (!found[0].Texts.empty()) {
        address = found[0].Texts.front();
    } else if (!found[1].Texts.empty()) {
        address = "[" + found[1].Texts.front() + "]";
    } else {
        return {PolicyProblem(url, host + " has no address")};
    }
    THttpsResponse response;
    std::string reason;
    if (!FetchHttps(url, host + ":443:" + address, MaxPolicyBytes, context.TimeoutMs, response,
                    reason)) {
        return {PolicyProblem(url, reason)};
    }
    const std::string& why = response.Reason;
    switch (response.Kind) {
    case TarneloHttpsRefused:
        return {PolicyProblem(url, "the connection to " + address + " was refused")};
    case TarneloHttpsTls:
        return {PolicyProblem(url, "the certificate or TLS failed: " + why)};
    case TarneloHttpsTimedOut:
        return {
            PolicyProblem(url, "no response within " + std::to_string(context.TimeoutMs) + " ms")};
    case TarneloHttpsCompleted:
        break;
    default:
        return {PolicyProblem(url, why)};
    }
    if (response.TooLong) {
        return {PolicyProblem(url, "it is longer than 64 KiB")};
    }
    if (response.Status >= 300 && response.Status < 400) {
        return {PolicyProblem(url, "HTTP status " + std::to_string(response.Status) +
                                       ": a redirect, which senders do not follow")};
    }
    if (response.Status != 200) {
        return {PolicyProblem(url, "HTTP status " + std::to_string(response.Status))};
    }
    if (!IsTextPlain(response.ContentType)) {
        return {PolicyProblem(url, "the content type is \"" + response.ContentType +
                                       "\", not text/plain")};
    }
    const TMtaStsPolicy policy = ParseMtaStsPolicy(response.Body);
    if (!policy.Valid) {
        return {
            {TMailLevel::Problem, "mta-sts-policy", "the policy " + url + ": " + policy.Problem}};
    }
    std::vector<std::string> hosts;
    for (const TMailTarget& h : context.Hosts) {
        hosts.push_back(h.Host);
    }
    return CheckPolicyCoversHosts(policy, hosts);
}

TDkimKey ReadKey(const std::string& base64, bool ed25519) {
    TDkimKey key;
    std::string reason;
    key.Valid = ReadDkimKeyBits(base64, ed25519, key.Bits, reason);
    key.Problem = reason;
    return key;
}

std::vector<TTlsaRecord> TlsaRecords(const std::vector<std::string>& rdatas) {
    std::vector<TTlsaRecord> out;
    for (const std::string& d : rdatas) {
        const TWireReader reader(d);
        TTlsaRecord r;
        r.Usage = static_cast<uint8_t>(reader.Byte(0));
        r.Selector = static_cast<uint8_t>(reader.Byte(1));
        r.MatchingType = static_cast<uint8_t>(reader.Byte(2));
        r.Data = std::string(reader.Bytes(3, reader.Size()));
        out.push_back(std::move(r));
    }
    return out;
}

// A kind's verdict from the findings of its judge: who agrees, who differs, who gave nothing.
TMailVerdict VerdictOf(TMailKind kind, const TFindings& f) {
    TMailVerdict v;
    v.Kind = kind;
    v.HaveReference = f.HaveReference;
    v.AuthoritativeReference = f.AuthoritativeReference;
    v.ExpectedReference = f.ExpectedReference;
    v.NoClearMajority = f.NoClearMajority;
    v.Agreeing = f.Agreeing;
    v.Answering = f.Listed - f.NoAnswer.size();
    v.Agree = f.HaveReference && f.Differs.empty() && !f.NoClearMajority &&
              f.AuthDisagree.empty() && !f.AuthoritativeDiffersFromExpected;
    if (f.HaveReference && !f.NxDomain) {
        for (const TRecord& r : f.Reference) {
            v.Reference.push_back(r.Preference >= 0 ? std::to_string(r.Preference) + " " + r.Text
                                                    : r.Text);
        }
    }
    for (const auto& d : f.Differs) {
        v.Differs.push_back({d.Index, DescribeDifference(d.Difference), d.Ttl});
    }
    v.StaleForS = f.StaleForS;
    for (const auto& n : f.NoAnswer) {
        v.NoAnswer.push_back(n.Index);
    }
    return v;
}

// The MX verdict from the summary's own: the host problems once each, with their codes.
TMailVerdict MxVerdict(const TFindings& f) {
    TMailVerdict v = VerdictOf(TMailKind::Mx, f);
    if (f.HaveReference && (f.Reference.empty() || f.NxDomain)) {
        v.Findings.push_back(
            {TMailLevel::Problem, "mx-none",
             f.NxDomain ? "the domain does not exist (NXDOMAIN)"
                        : "no MX records: senders fall back to the domain's own address"});
    }
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& p : f.Problems) {
        const bool inReference =
            !f.HaveReference ||
            std::any_of(f.Reference.begin(), f.Reference.end(), [&](const TRecord& r) {
                return ComparableName(r.Text) == ComparableName(p.Host);
            });
        if (inReference && seen.emplace(p.Host, p.Text).second) {
            v.Findings.push_back({TMailLevel::Problem, p.Code, p.Host + ": " + p.Text});
        }
    }
    return v;
}

} // namespace

void TMailTally::Judge(const TMailContext& context, TFindings& findings) && {
    bool disagree = false;
    bool problem = false;
    bool unanswered = false;
    findings.MailVerdicts.push_back(MxVerdict(findings));
    bool mtaSts = false;
    for (TKind& k : FKinds) {
        const TFindings f = ::Judge(std::move(k.Tally), context.Authority);
        TMailVerdict v = VerdictOf(k.Kind, f);
        disagree = disagree || f.NoClearMajority || !f.Differs.empty() || !f.AuthDisagree.empty();
        unanswered = unanswered || !f.NoAnswer.empty();
        // The reference's records, and their own bytes by label, for the checks.
        std::map<std::string, std::vector<std::string>> raw;
        std::vector<std::string> all;
        if (f.HaveReference) {
            for (const TRecord& r : f.Reference) {
                const auto it = k.Raw.find(r.Text);
                if (it != k.Raw.end()) {
                    raw[it->second.first].push_back(it->second.second);
                    all.push_back(it->second.second);
                }
            }
        }
        if (f.HaveReference) {
            switch (k.Kind) {
            case TMailKind::Spf:
                v.Findings = SpfChecks(all, context);
                break;
            case TMailKind::Dmarc:
                v.Findings = CheckDmarcRecords(all);
                break;
            case TMailKind::Dkim:
                for (const std::string& selector : context.Selectors) {
                    Append(v.Findings, CheckDkimRecords(selector, raw[selector], ReadKey));
                }
                break;
            case TMailKind::MtaSts:
                v.Findings = CheckMtaStsRecords(all);
                mtaSts = std::any_of(all.begin(), all.end(), [](const std::string& t) {
                    return t.rfind("v=STSv1", 0) == 0;
                });
                if (mtaSts) {
                    Append(v.Findings, PolicyChecks(context));
                }
                break;
            case TMailKind::TlsRpt:
                v.Findings = CheckTlsRptRecords(all, mtaSts);
                break;
            case TMailKind::Dane:
                for (const TMailTarget& h : context.Hosts) {
                    const auto it = raw.find(h.Host);
                    if (it != raw.end()) {
                        Append(v.Findings, CheckTlsaRecords(h.Host, TlsaRecords(it->second),
                                                            k.Validated.count(h.Host) > 0));
                    }
                }
                break;
            case TMailKind::Mx:
                break;
            }
        }
        // The checks quote records and a peer's words as they came: shown safely from here on.
        for (TMailFinding& m : v.Findings) {
            m.Text = PresentRecordText(m.Text);
        }
        findings.MailVerdicts.push_back(std::move(v));
    }
    // A disagreement of the MX records is the summary's own, already in its exit status.
    for (const TMailVerdict& v : findings.MailVerdicts) {
        for (const TMailFinding& m : v.Findings) {
            problem = problem || m.Level == TMailLevel::Problem;
        }
    }
    if (disagree || problem) {
        findings.ExitStatus = 3;
    } else if (unanswered && findings.ExitStatus == 0) {
        findings.ExitStatus = 1;
    }
}
