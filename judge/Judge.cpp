/*
 * Turns a TTally, filled as server reports arrive, into TFindings: listed answers are grouped by
 * canonical key, one reference answer is chosen, and every group is compared with it. The
 * reference is the configured expectation, else under --auth the authoritative servers' answer,
 * else a strict majority of listed servers. Judge fixes the order of steps, since later ones read
 * what earlier ones set in f: list order first, authority and serials before the reference and the
 * differences, silent servers before lameness, then signature timing and the DNSSEC tally.
 */
#include "Judge.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>

std::vector<std::vector<THostProblem>> HostProblemsOf(const TServerReport& report) {
    // Host problems are looked for only in a usable mail answer for a name that exists; anything
    // else yields none.
    if (!report.Mail || !report.Usable || report.NxDomain) {
        return {};
    }
    return HostProblems(AnswerOf(report), report.Lookups);
}

namespace {

template <class F> void ForEachProblem(const TServerReport& report, F visit) {
    const auto found = HostProblemsOf(report);
    // The k-th list of problems is credited to the k-th host of the report.
    for (size_t k = 0; k < found.size(); ++k) {
        for (const THostProblem& p : found[k]) {
            visit(report.Hosts[k].Host, p);
        }
    }
}

} // namespace

void TTally::AddListed(size_t index, const TServerReport& report) {
    // The DNSSEC verdict is tallied for every listed server, answering or not.
    AddValidation(FValidation, static_cast<uint32_t>(index), report.Dnssec);
    const bool bogus = report.Status == TServerStatus::Bogus;
    // A bogus server counts as answering, and goes to FBogus rather than FNotValidating when it
    // did not validate.
    if (report.Usable || bogus) {
        ++FAnswering;
        if (report.Validated) {
            ++FValidating;
        } else {
            (bogus ? FBogus : FNotValidating).push_back(static_cast<uint32_t>(index));
        }
        FSigned = FSigned || report.Signed;
    }
    // Each listed report adds one to FListed exactly once: here when bogus, else in AddNoAnswer or
    // AddAnswer; a bogus one joins neither the groups nor the silent list.
    if (bogus) {
        ++FListed;
        return;
    }
    if (!report.Usable) {
        AddNoAnswer({static_cast<uint32_t>(index), report.Status, report.Rcode, report.Error,
                     report.Reason, report.Fault});
        return;
    }
    AddAnswer(index, AnswerOf(report), report.HasTtl ? report.Ttl : 0);
    ForEachProblem(report, [&](const std::string& host, const THostProblem& p) {
        // Listed problems carry the listed index; the authoritative ones carry SIZE_MAX, so
        // sorting by index puts them last.
        FProblems.push_back({{}, std::nullopt, index, host, p});
    });
}

void TTally::AddAnswer(size_t index, TAnswer&& answer, uint32_t ttl) {
    ++FListed;
    // The first answer of a key founds its group; later ones with the same key only add a member
    // and its TTL, kept in parallel vectors.
    const auto [it, fresh] = FByKey.emplace(CanonicalKey(answer), FGroups.size());
    if (fresh) {
        FGroups.push_back({std::move(answer), {}, {}});
    }
    FGroups[it->second].Members.push_back(static_cast<uint32_t>(index));
    FGroups[it->second].Ttls.push_back(ttl);
}

void TTally::AddNoAnswer(TNoAnswer&& noAnswer) {
    ++FListed;
    FNoAnswer.push_back(std::move(noAnswer));
}

void TTally::AddAuthoritative(TAuthoritativeAnswer&& answer) {
    FAuthoritative.push_back(std::move(answer));
}

void TTally::AddAuthoritative(const TServerReport& report) {
    // Only the first report that qualifies becomes the DNSSEC zone reference; later calls change
    // nothing there.
    AddZoneReference(FValidation, report.Dnssec);
    AddAuthoritative({report.Server, report.Endpoint, report.Status, report.Usable,
                      AnswerOf(report), report.Serial, report.HasSerial, report.Signed,
                      report.Signatures});
    ForEachProblem(report, [&](const std::string& host, const THostProblem& p) {
        FProblems.push_back({report.Server, report.Endpoint, SIZE_MAX, host, p});
    });
}

namespace {

// Groups and their members in list order: groups come in the order their first member
// finished, members with their TTLs as they came.
void InListOrder(std::vector<TAnswerGroup>& groups) {
    // Members.front() is the member that arrived first, not the lowest index, since members are
    // sorted only below. Example: group A gets 5 then 1, group B gets 3, so B comes before A.
    std::sort(groups.begin(), groups.end(), [](const TAnswerGroup& a, const TAnswerGroup& b) {
        return a.Members.front() < b.Members.front();
    });
    for (TAnswerGroup& g : groups) {
        std::vector<std::pair<uint32_t, uint32_t>> both;
        both.reserve(g.Members.size());
        for (size_t m = 0; m < g.Members.size(); ++m) {
            both.emplace_back(g.Members[m], g.Ttls[m]);
        }
        std::sort(both.begin(), both.end());
        for (size_t m = 0; m < both.size(); ++m) {
            g.Members[m] = both[m].first;
            g.Ttls[m] = both[m].second;
        }
    }
}

// Which usable authoritative server's answer is the reference: the first of the newest serial
// when the serials differ, for one behind serves what the zone no longer says; else the first
// of the largest group.
size_t ReferenceServer(const std::vector<TAuthoritativeAnswer>& authoritative,
                       const TGrouping& groups) {
    std::optional<size_t> newest;
    bool differ = false;
    // Only usable servers with a serial take part; newest stays with the earliest server holding
    // it, since only a strictly newer serial replaces it.
    for (size_t i = 0; i < authoritative.size(); ++i) {
        const TAuthoritativeAnswer& r = authoritative[i];
        if (!r.Usable || !r.HasSerial) {
            continue;
        }
        if (!newest) {
            newest = i;
        } else if (r.Serial != authoritative[*newest].Serial) {
            differ = true;
            if (SerialBefore(authoritative[*newest].Serial, r.Serial)) {
                newest = i;
            }
        }
    }
    // newest is read only when two serials differed, which needs it set; otherwise the first entry
    // of the group at groups.Reference is taken.
    return differ ? *newest : groups.Groups[groups.Reference].front();
}

// Under --auth: the authoritative servers' answer becomes the reference (the newest zone's, or
// on a tie the earliest server's), and those that give another one disagree.
void JudgeAuthority(const std::vector<TAuthoritativeAnswer>& authoritative,
                    const TAuthorityFacts& authority, const TExpectation* expectation,
                    TFindings& f) {
    std::vector<TAnswer> answers;
    std::vector<const TAnswer*> usable;
    answers.reserve(authoritative.size());
    for (const TAuthoritativeAnswer& r : authoritative) {
        answers.push_back(r.Answer);
    }
    // Pointers are taken once answers is complete; nullptr keeps an unusable server's place, so
    // the positions in the grouping serve below as indexes into authoritative.
    for (size_t i = 0; i < answers.size(); ++i) {
        usable.push_back(authoritative[i].Usable ? &answers[i] : nullptr);
    }
    const TGrouping auth = GroupAnswers(usable);
    // Without a usable answer no reference is set here, so ChooseReference falls back to an
    // expectation or the majority.
    if (!authority.Found || auth.Groups.empty()) {
        f.AuthoritativeUnusable = true;
        return;
    }
    const size_t chosen = ReferenceServer(authoritative, auth);
    const TAuthoritativeAnswer& by = authoritative[chosen];
    f.AuthReference = {by.Server, by.Endpoint, by.HasSerial, by.Serial};
    f.Reference = answers[chosen];
    f.HaveReference = true;
    f.AuthoritativeReference = true;
    // Recorded even though ChooseReference then makes the expectation the reference.
    if (expectation != nullptr && !MatchesExpectation(*expectation, f.Reference)) {
        f.AuthoritativeVsExpected = CompareWithExpectation(*expectation, f.Reference);
        f.AuthoritativeDiffersFromExpected = true;
    }
    // Every usable server outside the chosen group disagrees, each compared with the reference on
    // its own.
    for (size_t k = 0; k < auth.Groups.size(); ++k) {
        const std::vector<size_t>& g = auth.Groups[k];
        if (std::find(g.begin(), g.end(), chosen) != g.end()) {
            continue;
        }
        for (const size_t m : auth.Groups[k]) {
            const TAuthoritativeAnswer& r = authoritative[m];
            f.AuthDisagree.push_back(
                {r.Server, r.Endpoint, Compare(f.Reference, answers[m]), answers[m]});
        }
    }
}

// The SOA serials, newest first; a server behind the newest is out of sync.
void JudgeSerials(const std::vector<TAuthoritativeAnswer>& authoritative, TFindings& f) {
    for (const TAuthoritativeAnswer& r : authoritative) {
        if (!r.HasSerial) {
            continue;
        }
        // Equal serials share one entry, in first-seen order until the sort.
        auto it = std::find_if(f.Serials.begin(), f.Serials.end(),
                               [&](const TFindings::TSerial& s) { return s.Serial == r.Serial; });
        if (it == f.Serials.end()) {
            f.Serials.push_back({r.Serial, {}, false});
            it = f.Serials.end() - 1;
        }
        it->Servers.push_back(r.Server);
    }
    // Newest first; stable_sort keeps first-seen order between serials the comparison leaves
    // unordered.
    std::stable_sort(f.Serials.begin(), f.Serials.end(),
                     [](const TFindings::TSerial& a, const TFindings::TSerial& b) {
                         return SerialBefore(b.Serial, a.Serial);
                     });
    for (TFindings::TSerial& s : f.Serials) {
        s.Behind = SerialBefore(s.Serial, f.Serials.front().Serial);
    }
    // Zero or one distinct serial is in sync, so no serial at all also counts as in sync.
    f.InSync = f.Serials.size() <= 1;
}

// Lame servers are named; any other authoritative server without an answer is unusable.
void JudgeLame(const std::vector<TAuthoritativeAnswer>& authoritative, TFindings& f) {
    // Reads f.NoAnswer and f.AuthoritativeUnusable, so it runs after both are set; a lame server
    // is listed but does not by itself make AnyUnusable true.
    bool anyUnusable = !f.NoAnswer.empty() || f.AuthoritativeUnusable;
    for (const TAuthoritativeAnswer& r : authoritative) {
        if (r.Status == TServerStatus::Lame) {
            f.Lame.emplace_back(r.Server, r.Endpoint);
        } else {
            anyUnusable = anyUnusable || !r.Usable;
        }
    }
    f.AnyUnusable = anyUnusable;
}

// The reference: what the user configured, else the authoritative answer, else the majority;
// a tie at the top is no majority, and list order does not break it.
void ChooseReference(const std::vector<TAnswerGroup>& groups, const TExpectation* expectation,
                     TFindings& f) {
    // An expectation replaces even an authoritative reference and clears AuthoritativeReference;
    // what JudgeAuthority compared stays.
    if (expectation != nullptr) {
        f.Reference = *expectation;
        f.HaveReference = true;
        f.ExpectedReference = true;
        f.AuthoritativeReference = false;
        return;
    }
    // A reference set under --auth is kept, and the majority is not consulted.
    if (f.HaveReference || groups.empty()) {
        return;
    }
    std::vector<size_t> sizes;
    sizes.reserve(groups.size());
    for (const TAnswerGroup& g : groups) {
        sizes.push_back(g.Members.size());
    }
    const TLargest largest = LargestOf(sizes);
    // On a tie no reference is set, so every group later counts neither as agreeing nor as
    // differing; LargestGroup keeps the size of the earliest largest group.
    if (largest.Tie) {
        f.NoClearMajority = true;
        f.LargestGroup = sizes[largest.Earliest];
    } else {
        f.Reference = groups[largest.Earliest].Answer;
        f.HaveReference = true;
    }
}

// Each group against the reference: its members agree, or differ and how. An answer that an
// authoritative server gives is traced to it and adds nothing to how long old answers last.
void CollectDifferences(std::vector<TAnswerGroup>&& groups,
                        const std::vector<TAuthoritativeAnswer>& authoritative,
                        const std::optional<TAnswer>& zoneAnswer, TFindings& f) {
    // The newest serial, placed first by JudgeSerials, which therefore runs before this.
    const std::optional<uint32_t> newest =
        f.Serials.empty() ? std::nullopt : std::optional<uint32_t>(f.Serials.front().Serial);
    for (TAnswerGroup& g : groups) {
        if (f.HaveReference && AgreesWithReference(f, g.Answer)) {
            f.Agreeing += g.Members.size();
        } else if (f.HaveReference) {
            const TDifference d = f.ExpectedReference
                                      ? CompareWithExpectation(f.Reference, g.Answer)
                                      : Compare(f.Reference, g.Answer);
            // An answer SourceOf cannot trace adds its members' TTLs to StaleForS, the longest of
            // them: untraced TTLs 300 and 3600 give 3600.
            const auto source = SourceOf(g.Answer, authoritative, zoneAnswer, newest);
            for (size_t m = 0; m < g.Members.size(); ++m) {
                f.Differs.push_back({g.Members[m], d, g.Ttls[m], source});
                if (!source) {
                    f.StaleForS = std::max(f.StaleForS, g.Ttls[m]);
                }
            }
        }
        f.Groups.push_back(std::move(g));
    }
    std::sort(
        f.Differs.begin(), f.Differs.end(),
        [](const TFindings::TDiffer& a, const TFindings::TDiffer& b) { return a.Index < b.Index; });
    // Both read the reference, so without one they are false.
    f.NullMx = f.HaveReference && f.Mail && IsNullMx(f.Reference);
    f.NxDomain = f.HaveReference && f.Reference.NxDomain;
}

// The servers without an answer in list order; the listed servers' problems in list order,
// then the authoritative servers'.
void CollectSilentAndProblems(std::vector<TNoAnswer>&& noAnswer, std::vector<TProblemAt>&& problems,
                              TFindings& f) {
    f.NoAnswer = std::move(noAnswer);
    std::sort(f.NoAnswer.begin(), f.NoAnswer.end(),
              [](const TNoAnswer& a, const TNoAnswer& b) { return a.Index < b.Index; });
    f.Problems = std::move(problems);
    // stable_sort keeps each server's problems in host order and puts the SIZE_MAX entries last,
    // in arrival order.
    std::stable_sort(f.Problems.begin(), f.Problems.end(),
                     [](const TProblemAt& a, const TProblemAt& b) { return a.Index < b.Index; });
}

// d holds what the listed servers said; authoritative: their reports under --auth.
void JudgeSignatures(const std::vector<TAuthoritativeAnswer>& authoritative, bool auth,
                     long long now, TFindings::TDnssec& d) {
    // 604800 seconds; a signature expiring sooner counts as ExpiresSoon.
    constexpr long long Week = 7LL * 86400;
    std::sort(d.NotValidating.begin(), d.NotValidating.end());
    std::sort(d.Bogus.begin(), d.Bogus.end());
    // Without --auth only the lists are sorted; Signed stays what the listed servers reported.
    if (!auth) {
        return;
    }
    // Under --auth the zone's own answer says whether it is signed.
    d.Signed = false;
    for (const TAuthoritativeAnswer& r : authoritative) {
        if (!r.Usable) {
            continue;
        }
        d.Signed = d.Signed || r.Signed;
        for (const TSignature& sig : r.Signatures) {
            // A positive result marks a signature not yet valid; the one with the largest wait is
            // kept, with that wait in ValidInS.
            const long long from = SecondsUntil(sig.Inception, now);
            if (from > 0 && (!d.NotYetValid || from > d.ValidInS)) {
                d.NotYetValid = true;
                d.Latest = sig;
                d.ValidInS = from;
            }
            const long long left = SecondsUntil(sig.Expiration, now);
            // The signature with the least time left, possibly negative, is kept across all usable
            // servers. Example: 3 days left is 259200, under 604800, so ExpiresSoon and not
            // Expired.
            if (!d.HasSignature || left < d.ExpiresInS) {
                d.HasSignature = true;
                d.First = sig;
                d.ExpiresInS = left;
            }
        }
    }
    d.Expired = d.HasSignature && d.ExpiresInS < 0;
    d.ExpiresSoon = d.HasSignature && !d.Expired && d.ExpiresInS < Week;
}

} // namespace

bool NxDomainIsProblem(const TFindings& f) {
    // NXDOMAIN is a problem only when mail hosts were checked.
    return f.HostsChecked && f.Mail && f.NxDomain;
}

bool AgreesWithReference(const TFindings& f, const TAnswer& answer) {
    if (!f.HaveReference) {
        return false;
    }
    // With an expectation a match is enough; otherwise the answer must be the same as the
    // reference.
    return f.ExpectedReference ? MatchesExpectation(f.Reference, answer)
                               : SameAnswer(f.Reference, answer);
}

TFindings Judge(TTally&& tally, const TAuthorityFacts& authority, const TExpectation* expectation,
                long long now) {
    // A negative now takes the system clock.
    if (now < 0) {
        now = static_cast<long long>(std::time(nullptr));
    }
    TFindings f;
    f.Mail = tally.FMail;
    f.Listed = tally.FListed;
    f.Authority = authority;
    // Groups go into list order first, because ChooseReference's earliest largest group depends on
    // that order.
    InListOrder(tally.FGroups);
    if (authority.Asked) {
        JudgeAuthority(tally.FAuthoritative, authority, expectation, f);
        f.Delegation = JudgeDelegation(authority.Delegation);
    }
    // Captured before ChooseReference, which may replace f.Reference with the expectation.
    const std::optional<TAnswer> zoneAnswer =
        f.AuthoritativeReference ? std::optional<TAnswer>(f.Reference) : std::nullopt;
    JudgeSerials(tally.FAuthoritative, f);
    ChooseReference(tally.FGroups, expectation, f);
    CollectDifferences(std::move(tally.FGroups), tally.FAuthoritative, zoneAnswer, f);
    CollectSilentAndProblems(std::move(tally.FNoAnswer), std::move(tally.FProblems), f);
    JudgeLame(tally.FAuthoritative, f);
    f.Dnssec.Answering = tally.FAnswering;
    f.Dnssec.Validating = tally.FValidating;
    f.Dnssec.NotValidating = std::move(tally.FNotValidating);
    f.Dnssec.Bogus = std::move(tally.FBogus);
    f.Dnssec.Signed = tally.FSigned;
    JudgeSignatures(tally.FAuthoritative, authority.Asked, now, f.Dnssec);
    f.Validation = std::move(tally.FValidation);
    // Runs after the move, on the copy f owns.
    FinishValidation(f.Validation);
    return f;
}
