/*
 * Compares DNS answers as sets of keyed records. Each record becomes a pair of preference and key
 * text, with host names made comparable and an explicit key taking precedence, so order and
 * duplicates do not matter. Compare and CompareWithExpectation report missing, extra and
 * preference-changed hosts. GroupAnswers buckets servers by a canonical string of that set and
 * takes the largest group, earliest first, as the reference. The remaining functions check MX
 * answers and do serial and time arithmetic modulo 2^32.
 */
#include "Verdict.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace {

using TPreference = std::optional<uint16_t>;
using TKey = std::pair<TPreference, std::string>;

// A record compares by its key when it has one, a host by its name, a text as it stands.
std::string KeyText(const TRecord& r) {
    if (r.Key) {
        return *r.Key;
    }
    // Only records with a preference (MX hosts) are compared as names; texts must match exactly.
    return r.Preference ? ComparableName(r.Text) : r.Text;
}

// The set drops duplicate records and sorts the rest, so two copies of one record count once.
std::set<TKey> Keys(const TAnswer& answer) {
    std::set<TKey> keys;
    for (const TRecord& r : answer) {
        keys.insert({r.Preference, KeyText(r)});
    }
    return keys;
}

std::vector<uint16_t> Present(const std::vector<TPreference>& preferences) {
    std::vector<uint16_t> out;
    for (const TPreference& p : preferences) {
        // A record without a preference is shown as 0.
        out.push_back(p.value_or(0));
    }
    return out;
}

// The preferences of one host, each once.
std::vector<uint16_t> Distinct(std::vector<uint16_t> preferences) {
    // For example, {20, 10, 20} becomes {10, 20}.
    std::sort(preferences.begin(), preferences.end());
    preferences.erase(std::unique(preferences.begin(), preferences.end()), preferences.end());
    return preferences;
}

} // namespace

TAnswer NxDomainAnswer() {
    TAnswer answer;
    answer.NxDomain = true;
    return answer;
}

bool SameAnswer(const TAnswer& a, const TAnswer& b) {
    // Equal exactly when the NXDOMAIN flags match and the key sets match, whatever the order or
    // duplicates.
    return a.NxDomain == b.NxDomain && Keys(a) == Keys(b);
}

TDifference Compare(const TAnswer& reference, const TAnswer& answer) {
    TDifference d;
    // If only one side is NXDOMAIN, the other side as a whole is missing or extra. If both are,
    // the difference is empty.
    if (reference.NxDomain || answer.NxDomain) {
        if (answer.NxDomain && !reference.NxDomain) {
            d.HereNxDomain = true;
            d.Missing = reference;
        } else if (reference.NxDomain && !answer.NxDomain) {
            d.ReferenceNxDomain = true;
            d.Extra = answer;
        }
        return d;
    }
    // Each map takes a key text to its preferences. These come in ascending order, because they
    // are read from the sorted key set.
    std::map<std::string, std::vector<TPreference>> ref;
    std::map<std::string, std::vector<TPreference>> here;
    std::map<std::string, std::string> spelling;
    for (const TKey& k : Keys(reference)) {
        ref[k.second].push_back(k.first);
    }
    for (const TKey& k : Keys(answer)) {
        here[k.second].push_back(k.first);
    }
    // emplace keeps the first spelling seen and the reference is read first, so a host written
    // differently here keeps the reference's spelling.
    for (const TRecord& r : reference) {
        spelling.emplace(KeyText(r), r.Text);
    }
    for (const TRecord& r : answer) {
        spelling.emplace(KeyText(r), r.Text);
    }
    for (const auto& [host, prefs] : ref) {
        const auto it = here.find(host);
        if (it == here.end()) {
            for (const TPreference& p : prefs) {
                d.Missing.push_back({p, spelling[host]});
            }
        } else if (it->second != prefs) {
            // Only hosts have preferences: texts are the same or missing and extra.
            d.Changed.push_back({spelling[host], Present(prefs), Present(it->second)});
        }
    }
    for (const auto& [host, prefs] : here) {
        if (ref.find(host) == ref.end()) {
            for (const TPreference& p : prefs) {
                d.Extra.push_back({p, spelling[host]});
            }
        }
    }
    return d;
}

// One string per answer that is equal exactly when the answers are the same.
std::string CanonicalKey(const TAnswer& answer) {
    // Each key text is prefixed with its length, so boundaries stay unambiguous. For example,
    // preference 10 with host text "a." adds "10 2:a.", and a record without a preference starts
    // with "-".
    std::string key = answer.NxDomain ? "NXDOMAIN" : "";
    for (const TKey& k : Keys(answer)) {
        key += k.first ? std::to_string(*k.first) : "-";
        key += ' ';
        key += std::to_string(k.second.size());
        key += ':';
        key += k.second;
    }
    return key;
}

TGrouping GroupAnswers(const std::vector<const TAnswer*>& answers) {
    TGrouping g;
    std::unordered_map<std::string, size_t> byKey;
    for (size_t i = 0; i < answers.size(); ++i) {
        // A null entry is skipped, so that server belongs to no group.
        if (answers[i] == nullptr) {
            continue;
        }
        // A new key gets the next group index; a known key adds the server to its existing group.
        const auto [it, fresh] = byKey.emplace(CanonicalKey(*answers[i]), g.Groups.size());
        if (fresh) {
            g.Groups.push_back({i});
        } else {
            g.Groups[it->second].push_back(i);
        }
    }
    // Groups are in the order of their first server, so the first largest one wins a tie.
    std::vector<size_t> sizes;
    sizes.reserve(g.Groups.size());
    for (const auto& members : g.Groups) {
        sizes.push_back(members.size());
    }
    g.Reference = LargestOf(sizes).Earliest;
    return g;
}

TLargest LargestOf(const std::vector<size_t>& sizes) {
    TLargest largest;
    size_t asLarge = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
        // A strictly larger size moves Earliest and restarts the count at one; an equal size adds
        // to the count, so Tie is set when more than one size equals the maximum.
        if (sizes[k] > sizes[largest.Earliest]) {
            largest.Earliest = k;
            asLarge = 1;
        } else if (sizes[k] == sizes[largest.Earliest]) {
            ++asLarge;
        }
    }
    largest.Tie = asLarge > 1;
    return largest;
}

namespace {

// Each expected host with its preference (none: any), keyed for comparison.
std::map<std::string, std::pair<TPreference, std::string>> ExpectedHosts(const TExpectation& e) {
    std::map<std::string, std::pair<TPreference, std::string>> hosts;
    for (const TRecord& r : e) {
        // For a host listed twice, emplace keeps the first entry.
        hosts.emplace(ComparableName(r.Text), std::make_pair(r.Preference, r.Text));
    }
    return hosts;
}

} // namespace

TDifference CompareWithExpectation(const TExpectation& expectation, const TAnswer& answer) {
    TDifference d;
    const auto expected = ExpectedHosts(expectation);
    // For an NXDOMAIN answer, the whole expectation is missing.
    if (answer.NxDomain) {
        d.HereNxDomain = true;
        d.Missing = expectation;
        return d;
    }
    // An answer's hosts all have preferences: --expect is for MX.
    std::map<std::string, std::vector<uint16_t>> here;
    std::map<std::string, std::string> spelling;
    for (const TRecord& r : answer) {
        // A record without a preference is counted as 0.
        here[ComparableName(r.Text)].push_back(r.Preference.value_or(0));
        spelling.emplace(ComparableName(r.Text), r.Text);
    }
    for (const auto& [key, want] : expected) {
        const auto it = here.find(key);
        if (it == here.end()) {
            d.Missing.push_back({want.first, want.second});
            continue;
        }
        const std::vector<uint16_t> prefs = Distinct(it->second);
        // An expected host without a preference accepts any. One with a preference needs the
        // answer's distinct preferences to be exactly that one; for example, expecting 10 against
        // 10 and 20 is shown as Changed from 10 to 10, 20.
        if (want.first && prefs != std::vector<uint16_t>{*want.first}) {
            d.Changed.push_back({want.second, {*want.first}, prefs});
        }
    }
    for (const auto& [key, prefs] : here) {
        if (expected.find(key) == expected.end()) {
            // An unexpected host gives one extra entry per distinct preference, shown with the
            // answer's first spelling.
            for (const uint16_t p : Distinct(prefs)) {
                d.Extra.push_back({TPreference(p), spelling[key]});
            }
        }
    }
    return d;
}

bool MatchesExpectation(const TExpectation& expectation, const TAnswer& answer) {
    return CompareWithExpectation(expectation, answer).Empty();
}

bool IsNullMx(const TAnswer& answer) {
    // A null MX is exactly one record, with preference 0 and a name that compares as empty.
    return answer.size() == 1 && answer[0].Preference == 0 &&
           ComparableName(answer[0].Text).empty();
}

// Serial arithmetic modulo 2^32: a is before b when b is ahead by less than 2^31. Example: a =
// 0xFFFFFFF0 and b = 5 gives a - b = 0xFFFFFFEB > Half, so true. Two serials exactly Half apart
// are neither before nor after each other.
bool SerialBefore(uint32_t a, uint32_t b) noexcept {
    constexpr uint32_t Half = 0x80000000u;
    return (a < b && b - a < Half) || (a > b && a - b > Half);
}

long long SecondsUntil(uint32_t when, long long now) noexcept {
    // The difference is taken modulo 2^32 and read as signed, so a time already passed comes out
    // negative. For example, when = 100 and now = 150 gives -50.
    return static_cast<int32_t>(when - static_cast<uint32_t>(now));
}

bool IsAddressLiteral(std::string name) {
    if (!name.empty() && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    // Sixteen bytes hold the result of either address family.
    unsigned char scratch[16];
    return inet_pton(AF_INET, name.c_str(), scratch) == 1 ||
           inet_pton(AF_INET6, name.c_str(), scratch) == 1;
}

std::vector<std::vector<THostProblem>> HostProblems(const TAnswer& answer,
                                                    const std::vector<THostAddresses>& addresses) {
    std::vector<std::vector<THostProblem>> problems(answer.size());
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < answer.size(); ++i) {
        const std::string name = ComparableName(answer[i].Text);
        // An empty comparable name is a null MX. It is flagged only when other records come with
        // it, and it gets none of the checks below.
        if (name.empty()) {
            if (answer.size() > 1) {
                problems[i].push_back({"null-mx-mixed",
                                       "a null MX (\".\") mixed with other hosts: the domain "
                                       "says it takes no mail and names hosts for it"});
            }
            continue;
        }
        // Only the second and later occurrences of a name are flagged as duplicates.
        if (const auto it = seen.find(name); it != seen.end()) {
            problems[i].push_back({"mx-duplicate", "the same host twice"});
        } else {
            seen.emplace(name, i);
        }
        if (IsAddressLiteral(answer[i].Text)) {
            problems[i].push_back({"mx-ip", "an address written as a host name: mail servers look "
                                            "it up as a name and find nothing"});
        }
        // Addresses line up with the answer by index; only hosts whose addresses were asked for
        // are checked.
        if (i < addresses.size() && addresses[i].Asked) {
            const THostAddresses& a = addresses[i];
            // An alias takes precedence over the address checks. Any address found, here or at
            // another server, clears the host.
            if (!a.AliasTarget.empty()) {
                problems[i].push_back({"mx-alias", "an alias (CNAME to " + a.AliasTarget +
                                                       "): a mail host must be the name itself "
                                                       "(RFC 2181 10.3, RFC 5321 5.1)"});
            } else if (a.FoundElsewhere || !a.Addresses.empty()) {
                // An address was found, here or at another server: the host can work.
            } else if (a.Answered && a.Addresses.empty()) {
                problems[i].push_back(
                    {"mx-no-address", "no address: neither an A nor an AAAA record"});
            } else if (!a.Answered) {
                problems[i].push_back({"mx-no-address", "its addresses could not be looked up"});
            }
        }
    }
    return problems;
}
