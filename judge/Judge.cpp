#include "Judge.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

std::string AuthoritativeName(const TServerReport& report) {
    return report.Server + " (" + AddressHost(report.Address) + ")";
}

namespace {

// The problems of one usable MX answer, host by host.
template <class F> void ForEachProblem(const TServerReport& report, F visit) {
    if (!report.Mail || !report.Usable || report.NxDomain) {
        return;
    }
    const TAnswer answer = AnswerOf(report);
    const auto found = HostProblems(answer, report.Lookups);
    for (size_t k = 0; k < found.size(); ++k) {
        for (const THostProblem& p : found[k]) {
            visit(answer[k].Text, p);
        }
    }
}

} // namespace

void TTally::AddListed(size_t index, const TServerReport& report) {
    ++FListed;
    if (report.Usable || report.Status == TServerStatus::Bogus) {
        ++FAnswering;
        if (report.Validated) {
            ++FValidating;
        } else {
            FNotValidating.push_back(static_cast<uint32_t>(index));
        }
        FSigned = FSigned || report.Signed;
    }
    if (!report.Usable) {
        FNoAnswer.push_back({static_cast<uint32_t>(index), report.Status, report.Rcode,
                             report.Error, report.Reason});
        return;
    }
    TAnswer answer = AnswerOf(report);
    const auto [it, fresh] = FByKey.emplace(CanonicalKey(answer), FGroups.size());
    if (fresh) {
        FGroups.push_back({std::move(answer), {}, {}});
    }
    FGroups[it->second].Members.push_back(static_cast<uint32_t>(index));
    FGroups[it->second].Ttls.push_back(report.HasTtl ? report.Ttl : 0);
    ForEachProblem(report, [&](const std::string& host, const THostProblem& p) {
        FProblems.push_back({index, {}, host, p.Code, p.Text});
    });
}

void TTally::AddAuthoritative(const TServerReport& report) {
    FAuthoritative.push_back(report);
    ForEachProblem(report, [&](const std::string& host, const THostProblem& p) {
        FProblems.push_back({SIZE_MAX, AuthoritativeName(report), host, p.Code, p.Text});
    });
}

namespace {

// Seconds from now to an RRSIG time, read as the RFC 4034 3.1.5 serial arithmetic says: the
// time within 68 years either side of now.
long long SecondsUntil(uint32_t when, long long now) {
    return static_cast<int32_t>(when - static_cast<uint32_t>(now));
}

// d holds what the listed servers said; authoritative: their reports under --auth.
void JudgeSignatures(const std::vector<TServerReport>& authoritative, bool auth, long long now,
                     TFindings::TDnssec& d) {
    constexpr long long Week = 7LL * 86400;
    std::sort(d.NotValidating.begin(), d.NotValidating.end());
    if (!auth) {
        return;
    }
    // Under --auth the zone's own answer says whether it is signed.
    d.Signed = false;
    for (const TServerReport& r : authoritative) {
        if (!r.Usable) {
            continue;
        }
        d.Signed = d.Signed || r.Signed;
        for (const TSignature& sig : r.Signatures) {
            const long long left = SecondsUntil(sig.Expiration, now);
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

TFindings Judge(TTally&& tally, const TAuthorityFacts& authority, const TExpectation* expectation,
                long long now) {
    if (now < 0) {
        now = static_cast<long long>(std::time(nullptr));
    }
    TFindings f;
    f.Mail = tally.FMail;
    f.Listed = tally.FListed;
    f.Authority = authority;

    // Groups come in the order their first member finished; the summary wants list order.
    std::sort(tally.FGroups.begin(), tally.FGroups.end(),
              [](const TTally::TGroup& a, const TTally::TGroup& b) {
                  return a.Members.front() < b.Members.front();
              });
    for (TTally::TGroup& g : tally.FGroups) {
        // Members and their TTLs in list order, together.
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

    if (authority.Asked) {
        std::vector<TAnswer> answers;
        std::vector<const TAnswer*> usable;
        answers.reserve(tally.FAuthoritative.size());
        for (const TServerReport& r : tally.FAuthoritative) {
            answers.push_back(AnswerOf(r));
        }
        for (size_t i = 0; i < answers.size(); ++i) {
            usable.push_back(tally.FAuthoritative[i].Usable ? &answers[i] : nullptr);
        }
        const TGrouping auth = GroupAnswers(usable);
        if (!authority.Found || auth.Groups.empty()) {
            f.AuthoritativeUnusable = true;
        } else {
            f.Reference = answers[auth.Groups[auth.Reference].front()];
            f.HaveReference = true;
            f.AuthoritativeReference = true;
            if (expectation != nullptr && !MatchesExpectation(*expectation, f.Reference)) {
                f.AuthoritativeVsExpected = CompareWithExpectation(*expectation, f.Reference);
                f.AuthoritativeDiffersFromExpected = true;
            }
            for (size_t k = 0; k < auth.Groups.size(); ++k) {
                if (k == auth.Reference) {
                    continue;
                }
                for (const size_t m : auth.Groups[k]) {
                    const TServerReport& r = tally.FAuthoritative[m];
                    f.AuthDisagree.push_back(
                        {r.Server, AddressHost(r.Address), Compare(f.Reference, answers[m])});
                }
            }
        }
    }

    // The reference: what the user configured, else the authoritative answer, else the
    // majority; a tie at the top is no majority, and list order does not break it.
    if (expectation != nullptr) {
        f.Reference = *expectation;
        f.HaveReference = true;
        f.ExpectedReference = true;
        f.AuthoritativeReference = false;
    } else if (!f.HaveReference && !tally.FGroups.empty()) {
        size_t best = 0;
        size_t tied = 1;
        for (size_t k = 1; k < tally.FGroups.size(); ++k) {
            const size_t size = tally.FGroups[k].Members.size();
            if (size > tally.FGroups[best].Members.size()) {
                best = k;
                tied = 1;
            } else if (size == tally.FGroups[best].Members.size()) {
                ++tied;
            }
        }
        if (tied > 1) {
            f.NoClearMajority = true;
            f.LargestGroup = tally.FGroups[best].Members.size();
        } else {
            f.Reference = tally.FGroups[best].Answer;
            f.HaveReference = true;
        }
    }
    for (TTally::TGroup& g : tally.FGroups) {
        if (!f.HaveReference) {
            f.Groups.push_back({std::move(g.Answer), std::move(g.Members)});
            continue;
        }
        const bool same = f.ExpectedReference ? MatchesExpectation(f.Reference, g.Answer)
                                              : SameAnswer(f.Reference, g.Answer);
        if (same) {
            f.Agreeing += g.Members.size();
        } else {
            const TDifference d = f.ExpectedReference
                                      ? CompareWithExpectation(f.Reference, g.Answer)
                                      : Compare(f.Reference, g.Answer);
            for (size_t m = 0; m < g.Members.size(); ++m) {
                f.Differs.push_back({g.Members[m], d, g.Ttls[m]});
                f.StaleForS = std::max(f.StaleForS, g.Ttls[m]);
            }
        }
        f.Groups.push_back({std::move(g.Answer), std::move(g.Members)});
    }
    std::sort(
        f.Differs.begin(), f.Differs.end(),
        [](const TFindings::TDiffer& a, const TFindings::TDiffer& b) { return a.Index < b.Index; });
    f.NullMx = f.HaveReference && f.Mail && IsNullMx(f.Reference);
    f.NxDomain = f.HaveReference && IsNxDomain(f.Reference);

    for (const auto& n : tally.FNoAnswer) {
        f.NoAnswer.push_back({n.Index, n.Status, n.Rcode, n.Error, n.Reason});
    }
    std::sort(f.NoAnswer.begin(), f.NoAnswer.end(),
              [](const TFindings::TNoAnswer& a, const TFindings::TNoAnswer& b) {
                  return a.Index < b.Index;
              });
    for (auto& p : tally.FProblems) {
        f.Problems.push_back(
            {std::move(p.AuthName), p.Index, std::move(p.Host), p.Code, std::move(p.Text)});
    }
    // The listed servers' problems in list order, then the authoritative servers'.
    std::stable_sort(f.Problems.begin(), f.Problems.end(),
                     [](const TFindings::TProblem& a, const TFindings::TProblem& b) {
                         return a.Index < b.Index;
                     });

    // The serials, newest first; a server behind the newest is out of sync.
    for (const TServerReport& r : tally.FAuthoritative) {
        if (!r.HasSerial) {
            continue;
        }
        auto it = std::find_if(f.Serials.begin(), f.Serials.end(),
                               [&](const TFindings::TSerial& s) { return s.Serial == r.Serial; });
        if (it == f.Serials.end()) {
            f.Serials.push_back({r.Serial, {}, false});
            it = f.Serials.end() - 1;
        }
        it->Servers.push_back(r.Server);
    }
    std::stable_sort(f.Serials.begin(), f.Serials.end(),
                     [](const TFindings::TSerial& a, const TFindings::TSerial& b) {
                         return SerialBefore(b.Serial, a.Serial);
                     });
    for (TFindings::TSerial& s : f.Serials) {
        s.Behind = SerialBefore(s.Serial, f.Serials.front().Serial);
    }
    f.InSync = f.Serials.size() <= 1;

    bool anyUnusable = !f.NoAnswer.empty() || f.AuthoritativeUnusable;
    for (const TServerReport& r : tally.FAuthoritative) {
        if (r.Status == TServerStatus::Lame) {
            f.Lame.emplace_back(r.Server, AddressHost(r.Address));
        } else {
            anyUnusable = anyUnusable || !r.Usable;
        }
    }
    f.AnyUnusable = anyUnusable;
    f.Dnssec.Answering = tally.FAnswering;
    f.Dnssec.Validating = tally.FValidating;
    f.Dnssec.NotValidating = std::move(tally.FNotValidating);
    f.Dnssec.Signed = tally.FSigned;
    JudgeSignatures(tally.FAuthoritative, authority.Asked, now, f.Dnssec);
    return f;
}
