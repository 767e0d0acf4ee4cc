#include "MailJudge.h"

#include "ByteStrings.h"
#include "Dmarc.h"
#include "Exchange.h"
#include "Policies.h"
#include "Spf.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <tuple>

namespace {

// A TXT record's joined text as one quoted string, in presentation form.
std::string JoinedText(const std::string& raw) {
    std::string out = "\"";
    for (const char c : PresentRecordText(raw)) {
        out += c == '"' ? "\\\"" : std::string(1, c);
    }
    return out + "\"";
}

// A record's comparison key: its label and its own bytes, which the label cannot hold.
std::string RecordKey(const std::string& label, const std::string& raw) {
    std::string key = label;
    key += '\0';
    key += raw;
    return key;
}

// A difference as shown: Compare lists records in the order of their keys, a kind shows them
// in the order of their texts.
TDifference ShownDifference(TDifference d) {
    if (d.HereNxDomain || d.ReferenceNxDomain) {
        return d;
    }
    for (auto* records : {&d.Missing, &d.Extra}) {
        std::stable_sort(records->begin(), records->end(),
                         [](const TRecord& x, const TRecord& y) { return x.Text < y.Text; });
    }
    return d;
}

// A set of records as one value, whatever their order and repeats.
size_t RecordsHash(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::string joined;
    for (const std::string& k : keys) {
        joined += std::to_string(k.size()) + ':' + k;
    }
    return std::hash<std::string>{}(joined);
}

} // namespace

TMailTally::TMailTally(const std::vector<TMailKind>& kinds) {
    for (const TMailKind k : kinds) {
        if (k != TMailKind::Mx) {
            FKinds.push_back({k, TTally(false), {}, {}, {}});
        }
    }
}

void TMailTally::Add(const TServerReport& report) {
    for (TKind& k : FKinds) {
        Add(k, report);
    }
}

void TMailTally::Add(TKind& k, const TServerReport& report) {
    // One answer per server and kind: a kind of several names (DKIM's selectors, DANE's hosts)
    // is usable when each of them was answered, its records labelled.
    TNoAnswer silent{static_cast<uint32_t>(report.Index), TServerStatus::Ok, 0, 0, {}};
    bool usable = true;
    bool any = false;
    TAnswer answer;
    std::optional<uint32_t> ttl;
    for (const TMailAnswer& a : report.MailAnswers) {
        if (a.Kind != k.Kind) {
            continue;
        }
        any = true;
        if (!a.Usable) {
            if (usable) {
                silent = {silent.Index, a.Status, a.Rcode, a.Error, a.Reason, a.Fault};
            }
            usable = false;
            continue;
        }
        if (a.HasTtl) {
            ttl = std::max(ttl.value_or(0), a.Ttl);
        }
        const bool labelled = !a.Label.empty();
        const size_t given = std::min(a.Texts.size(), a.Raw.size());
        std::vector<size_t> compared(given);
        std::iota(compared.begin(), compared.end(), size_t{0});
        if (given > MaxComparedRecords) {
            k.Notes.push_back(RecordsComparedNote(report.Server, MailKindName(k.Kind), a.Label,
                                                  given, MaxComparedRecords));
            // Those first in byte order: which are compared must not hang on the order a server
            // hands out its RRset in.
            const auto end = compared.begin() + static_cast<std::ptrdiff_t>(MaxComparedRecords);
            std::partial_sort(compared.begin(), end, compared.end(),
                              [&](size_t x, size_t y) { return a.Raw[x] < a.Raw[y]; });
            compared.erase(end, compared.end());
        }
        std::vector<std::string> keys;
        for (const size_t i : compared) {
            // A TXT record is compared as its strings joined, which is what it says: a key
            // split otherwise by another server's zone file is the same key.
            const std::string shown = k.Kind != TMailKind::Dane ? JoinedText(a.Raw[i]) : a.Texts[i];
            TRecord r(std::nullopt, labelled ? a.Label + ": " + shown : shown);
            r.Key = RecordKey(a.Label, a.Raw[i]);
            k.Records.try_emplace(r.Key, TLabelled{a.Label, a.Raw[i]});
            keys.push_back(r.Key);
            answer.push_back(std::move(r));
        }
        // What a server validated vouches for those records only, not for another server's.
        if (k.Kind == TMailKind::Dane && a.Validated && !a.Texts.empty() && !report.Authoritative) {
            k.Validated[a.Label].insert(RecordsHash(std::move(keys)));
        }
    }
    if (!any) {
        usable = false;
        silent.Status =
            report.Status == TServerStatus::Ok ? TServerStatus::TimedOut : report.Status;
    }
    if (report.Authoritative) {
        TAuthoritativeAnswer auth;
        auth.Server = report.Server;
        auth.Endpoint = report.Endpoint;
        auth.Status = silent.Status;
        auth.Usable = usable;
        auth.Answer = std::move(answer);
        auth.Serial = report.Serial;
        auth.HasSerial = report.HasSerial;
        k.Tally.AddAuthoritative(std::move(auth));
    } else if (usable) {
        k.Tally.AddAnswer(report.Index, std::move(answer), ttl.value_or(0));
    } else {
        k.Tally.AddNoAnswer(std::move(silent));
    }
}

TMailAgreement TMailTally::Agree(const TAuthorityFacts& authority) && {
    TMailAgreement agreement;
    for (TKind& k : FKinds) {
        TMailAgreement::TKind kind;
        kind.Kind = k.Kind;
        kind.Findings = ::Judge(std::move(k.Tally), authority);
        kind.Notes = std::move(k.Notes);
        // The reference's records' own bytes, and the same by label, for the checks.
        if (kind.Findings.HaveReference) {
            std::map<std::string, std::vector<std::string>> keys;
            for (const TRecord& r : kind.Findings.Reference) {
                const TLabelled& record = k.Records.at(r.Key);
                kind.ByLabel[record.Label].push_back(record.Raw);
                kind.Records.push_back(record.Raw);
                keys[record.Label].push_back(r.Key);
            }
            // A host's reference records count as validated when a server validated just those.
            for (auto& [label, labelKeys] : keys) {
                const auto it = k.Validated.find(label);
                if (it != k.Validated.end() && it->second.count(RecordsHash(labelKeys)) > 0) {
                    kind.Validated.insert(label);
                }
            }
        }
        agreement.Kinds.push_back(std::move(kind));
    }
    return agreement;
}

const std::vector<std::string>* TMailAgreement::Reference(TMailKind kind) const {
    for (const TKind& k : Kinds) {
        if (k.Kind == kind && k.Findings.HaveReference) {
            return &k.Records;
        }
    }
    return nullptr;
}

bool HasMtaSts(const std::vector<std::string>& records) {
    return std::any_of(records.begin(), records.end(),
                       [](const std::string& t) { return t.rfind("v=STSv1", 0) == 0; });
}

namespace {

// The hosts' names as their labels' own bytes, dot-joined: the checks' words are shown safely
// once they are made, so a name already shown would be escaped twice.
std::vector<std::string> HostNames(const std::vector<TMailTarget>& targets) {
    std::vector<std::string> hosts;
    hosts.reserve(targets.size());
    for (const TMailTarget& h : targets) {
        std::string name;
        for (size_t at = 0; at < h.Wire.size() && h.Wire[at] != 0;) {
            const size_t length = static_cast<unsigned char>(h.Wire[at]);
            name += (name.empty() ? "" : ".") + h.Wire.substr(at + 1, length);
            at += length + 1;
        }
        hosts.push_back(name.empty() ? h.Host : name);
    }
    return hosts;
}

void Append(std::vector<TMailFinding>& to, std::vector<TMailFinding>&& more) {
    for (TMailFinding& f : more) {
        to.push_back(std::move(f));
    }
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
    v.Answering = f.Listed - f.NoAnswer.size() - f.Dnssec.Bogus.size();
    v.Agree = f.HaveReference && f.Differs.empty() && !f.NoClearMajority &&
              f.AuthDisagree.empty() && !f.AuthoritativeDiffersFromExpected;
    if (f.HaveReference && !f.NxDomain) {
        for (const TRecord& r : f.Reference) {
            v.Reference.push_back(r.Preference ? std::to_string(*r.Preference) + " " + r.Text
                                               : r.Text);
        }
    }
    for (const auto& d : f.Differs) {
        v.Differs.push_back({d.Index, ShownDifference(d.Difference), d.Ttl});
    }
    for (const TAuthDifference& d : f.AuthDisagree) {
        v.AuthDisagree.push_back({d.Server, d.Endpoint, ShownDifference(d.Difference), d.Answer});
    }
    v.AuthReference = f.AuthReference;
    v.StaleForS = f.StaleForS;
    for (const auto& n : f.NoAnswer) {
        v.NoAnswer.push_back(n.Index);
    }
    return v;
}

// The MX verdict from the summary's own: the reference hosts' problems once each.
TMailVerdict MxVerdict(const TFindings& f) {
    TMailVerdict v = VerdictOf(TMailKind::Mx, f);
    if (f.HaveReference && (f.Reference.empty() || f.NxDomain)) {
        v.Findings.push_back(MxNoneFinding(f.NxDomain));
    }
    // The hosts checked, as the run chose them: the problems of the others are not known.
    std::vector<std::pair<uint16_t, std::string>> named;
    std::set<std::string> checkedNames;
    if (f.HaveReference && !f.NxDomain) {
        for (const TRecord& r : f.Reference) {
            if (!ComparableName(r.Text).empty()) {
                named.emplace_back(r.Preference.value_or(0), r.Text);
            }
        }
        const std::vector<bool> checked = CheckedHosts(named);
        for (size_t i = 0; i < named.size(); ++i) {
            if (checked[i]) {
                checkedNames.insert(ComparableName(named[i].second));
            }
        }
    }
    const bool capped = named.size() > MaxCheckedHosts;
    if (capped) {
        v.Findings.push_back(HostsCheckedNote(MaxCheckedHosts, named.size()));
    }
    std::set<std::tuple<std::string, THostProblemKind, std::string>> seen;
    for (const auto& p : f.Problems) {
        const std::string host = ComparableName(p.Host);
        const bool inReference =
            !f.HaveReference || std::any_of(f.Reference.begin(), f.Reference.end(),
                                            [&](const TRecord& r) { return r.Key == host; });
        if (capped && checkedNames.count(host) == 0) {
            continue;
        }
        if (inReference && seen.emplace(p.Host, p.Problem.Kind, p.Problem.AliasTarget).second) {
            v.HostProblems.push_back(p);
        }
    }
    return v;
}

// The checks of one kind's reference records. mtaSts: whether the domain has an MTA-STS
// record, which the MTA-STS kind finds out before TLS-RPT's turn.
std::vector<TMailFinding> KindChecks(const TMailAgreement::TKind& k, const TMailFacts& facts,
                                     const std::vector<TMailTarget>& hosts,
                                     const std::vector<std::string>& selectors,
                                     const TDkimKeyReader& readKey, bool& mtaSts) {
    const std::vector<std::string>& all = k.Records;
    const auto labelled = [&](const std::string& label) {
        const auto it = k.ByLabel.find(label);
        return it == k.ByLabel.end() ? std::vector<std::string>{} : it->second;
    };
    std::vector<TMailFinding> out;
    switch (k.Kind) {
    case TMailKind::Spf:
        out = CheckSpfRecords(all);
        Append(out, std::vector<TMailFinding>(facts.SpfWalk));
        break;
    case TMailKind::Dmarc:
        out = CheckDmarcRecords(all);
        break;
    case TMailKind::Dkim:
        for (const std::string& selector : selectors) {
            Append(out, CheckDkimRecords(selector, labelled(selector), readKey));
        }
        break;
    case TMailKind::MtaSts:
        out = CheckMtaStsRecords(all);
        mtaSts = HasMtaSts(all);
        if (mtaSts) {
            Append(out, CheckFetchedPolicy(facts.Policy, HostNames(hosts)));
        }
        break;
    case TMailKind::TlsRpt:
        out = CheckTlsRptRecords(all, mtaSts);
        break;
    case TMailKind::Dane:
        for (const TMailTarget& h : hosts) {
            if (k.ByLabel.count(h.Host) > 0) {
                Append(out, CheckTlsaRecords(h.Host, TlsaRecords(labelled(h.Host)),
                                             k.Validated.count(h.Host) > 0));
            }
        }
        break;
    case TMailKind::Mx:
        break;
    }
    return out;
}

// The fetched policy as senders read it, when the fetch found no fault with it, with the mail
// hosts its patterns cover.
void TakePolicy(TMailVerdict& v, const TPolicyFetch& fetch, const std::vector<TMailTarget>& hosts) {
    const bool faulted = std::any_of(v.Findings.begin(), v.Findings.end(), [](const auto& f) {
        return f.Code == "mta-sts-policy" || f.Code == "mta-sts-syntax";
    });
    if (!fetch.Responded || faulted) {
        return;
    }
    TMtaStsPolicy policy = ParseMtaStsPolicy(fetch.Body);
    if (!policy.Valid) {
        return;
    }
    v.PolicyHosts = hosts.size();
    v.PolicyCovers =
        static_cast<size_t>(std::count_if(hosts.begin(), hosts.end(), [&](const auto& h) {
            return std::any_of(policy.Mx.begin(), policy.Mx.end(),
                               [&](const std::string& p) { return MatchesMxPattern(h.Host, p); });
        }));
    v.Policy = std::move(policy);
}

} // namespace

std::vector<TMailVerdict> JudgeMail(const TFindings& mx, TMailAgreement&& agreement,
                                    const TMailFacts& facts, const std::vector<TMailTarget>& hosts,
                                    const std::vector<std::string>& selectors,
                                    const TDkimKeyReader& readKey) {
    std::vector<TMailVerdict> verdicts;
    verdicts.push_back(MxVerdict(mx));
    bool mtaSts = false;
    for (const TMailAgreement::TKind& k : agreement.Kinds) {
        const TFindings& f = k.Findings;
        TMailVerdict v = VerdictOf(k.Kind, f);
        if (f.HaveReference) {
            v.Findings = KindChecks(k, facts, hosts, selectors, readKey, mtaSts);
            if (k.Kind == TMailKind::MtaSts && mtaSts) {
                TakePolicy(v, facts.Policy, hosts);
            }
        }
        Append(v.Findings, std::vector<TMailFinding>(k.Notes));
        // The checks quote records and a peer's words as they came: shown safely from here on.
        // DANE's quote only hosts as shown, and numbers.
        for (TMailFinding& m : v.Findings) {
            m.Text = v.Kind == TMailKind::Dane ? m.Text : PresentRecordText(m.Text);
        }
        verdicts.push_back(std::move(v));
    }
    return verdicts;
}
