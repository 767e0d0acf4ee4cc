/*
 * Compares the parent's and the zone's NS names by their ComparableName keys. It also compares
 * each glue entry's addresses, as a set, against the name's own lookup. The differences are
 * collected into findings, and nothing is found when the referral was not followed.
 */
#include "Delegation.h"

#include "ByteStrings.h"

#include <algorithm>
#include <set>

namespace {

// Those of names not in others, each once, in name order.
std::vector<std::string> OnlyIn(const std::vector<std::string>& names,
                                const std::vector<std::string>& others) {
    std::set<std::string> theirs;
    for (const std::string& n : others) {
        theirs.insert(ComparableName(n));
    }
    std::vector<std::pair<std::string, std::string>> only;
    std::set<std::string> seen;
    for (const std::string& n : names) {
        const std::string key = ComparableName(n);
        // A name repeated under the same key keeps its first spelling. Sorting by key makes the
        // output order independent of the input order.
        if (theirs.count(key) == 0 && seen.insert(key).second) {
            only.emplace_back(key, n);
        }
    }
    std::sort(only.begin(), only.end());
    std::vector<std::string> out;
    out.reserve(only.size());
    for (auto& [key, name] : only) {
        out.push_back(std::move(name));
    }
    return out;
}

} // namespace

TDelegationFindings JudgeDelegation(const TDelegationFacts& facts) {
    TDelegationFindings f;
    if (!facts.Known) {
        return f;
    }
    f.ParentOnly = OnlyIn(facts.ParentNs, facts.ChildNs);
    f.ChildOnly = OnlyIn(facts.ChildNs, facts.ParentNs);
    for (const TDelegationFacts::TGlue& g : facts.Glue) {
        // Without an answer of its own the glue cannot be checked, which is no finding.
        if (!g.OwnAnswered || g.Glue.empty()) {
            continue;
        }
        const std::set<std::string> glue(g.Glue.begin(), g.Glue.end());
        const std::set<std::string> own(g.Own.begin(), g.Own.end());
        if (glue != own) {
            f.GlueDiffers.push_back(g);
        }
    }
    return f;
}
