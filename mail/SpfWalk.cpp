/*
 * Walks the include: and redirect= targets of one SPF record in rounds while the caller does the
 * DNS work. Next hands out the names not yet asked, the caller reports each one through Answer or
 * Unanswered, and then calls Next again until it comes back empty. FTargets keeps every name
 * handed out and what became of it. Lookups and Findings count the whole chain afresh on each
 * call, through Count and CountTarget, which recurse into each answered record and gather costs
 * and faults in a TCounting. Targets that are not yet answered make those counts lower bounds.
 */
#include "Spf.h"

#include "ByteStrings.h"

#include <algorithm>
#include <map>

namespace {

// MaxLookups and MaxVoids bound one receiver's check; MaxNames caps the names Next hands out over
// the whole walk, so targets beyond it stay unknown.
constexpr int MaxLookups = 10;
constexpr int MaxVoids = 2;
constexpr int MaxNames = 10;

// The targets a record names for the walk, in its order: includes, then the redirect (which
// counts only when no "all" ends the record first, RFC 7208 6.1).
std::vector<const TSpfTerm*> Targets(const TSpfRecord& record) {
    // The pointers point into record.Terms and are good only while that record stays where it is.
    std::vector<const TSpfTerm*> out;
    for (const TSpfTerm& t : record.Terms) {
        if (!t.Modifier && t.Mechanism == TSpfMechanism::Include) {
            out.push_back(&t);
        }
    }
    if (const TSpfTerm* r = record.Redirect(); r != nullptr && record.All() == nullptr) {
        out.push_back(r);
    }
    return out;
}

// Any '%' counts: such a target is never asked, and CountTarget gives it no cost without marking
// it unknown.
bool HasMacro(std::string_view target) {
    return target.find('%') != std::string_view::npos;
}

// Of the modifiers only redirect asks; all, ip4 and ip6 never do. Each term that returns true here
// costs one lookup in Count.
bool AsksDns(const TSpfTerm& term) {
    if (term.Modifier) {
        return term.Name == "redirect";
    }
    switch (term.Mechanism) {
    case TSpfMechanism::A:
    case TSpfMechanism::Mx:
    case TSpfMechanism::Ptr:
    case TSpfMechanism::Exists:
    case TSpfMechanism::Include:
        return true;
    default:
        return false;
    }
}

std::string SilenceText(const TSpfSilence& why) {
    if (!why.Rcode.empty()) {
        return why.Rcode + " at " + why.Server;
    }
    if (why.TimeoutMs > 0) {
        return "no reply within " + std::to_string(why.TimeoutMs) + " ms from " + why.Server;
    }
    return "no usable answer from " + why.Server + (why.Reason.empty() ? "" : ": " + why.Reason);
}

// Equal items, such as one term text reached through two paths, are kept once, in the order they
// were first seen.
template <class T> void AddOnce(std::vector<T>& to, T item) {
    if (std::find(to.begin(), to.end(), item) == to.end()) {
        to.push_back(std::move(item));
    }
}

std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) {
        out += (out.empty() ? "" : ", ") + i;
    }
    return out;
}

} // namespace

// What one pass over the chain gathers: each name's cost once it is known, the names on the way
// down, and what is wrong, each once.
struct TSpfWalk::TCounting {
    // Done takes a name only once its whole subtree is counted, so a name included from several
    // records is counted once and then read back from here. Path holds the names being counted
    // right now, so meeting one of them again is a loop.
    std::map<std::string, TCost> Done;
    std::vector<std::string> Path;
    std::vector<std::string> Loops;
    std::vector<std::string> Missing;
    std::vector<std::pair<std::string, int>> Multiple;          // term, records
    std::vector<std::pair<std::string, std::string>> Broken;    // term, what breaks the grammar
    std::vector<std::pair<std::string, std::string>> Unchecked; // term, why
    std::vector<std::string> Terms; // the top record's, with their costs: "include:x (4)", "mx"
};

namespace {

// Counts stop one past their limit: past it receivers fail, and no sum can overflow.
void Add(int& to, int more, int limit) {
    // With to 9, more 5 and limit 10, the result is 11, not 14.
    to = std::min(limit + 1, to + more);
}

} // namespace

// The domain is kept in comparable form so that Next and CountTarget can compare targets with it;
// a target naming it is never asked and counts as a loop.
TSpfWalk::TSpfWalk(std::string domain, TSpfRecord top)
    : FDomain(ComparableName(domain)), FTop(std::move(top)) {}

TSpfWalk::TTarget* TSpfWalk::Find(const std::string& name) {
    for (auto& [n, t] : FTargets) {
        if (n == name) {
            return &t;
        }
    }
    return nullptr;
}

const TSpfWalk::TTarget* TSpfWalk::Find(const std::string& name) const {
    for (const auto& [n, t] : FTargets) {
        if (n == name) {
            return &t;
        }
    }
    return nullptr;
}

std::vector<std::string> TSpfWalk::Next() {
    // Every target of every record known so far that has not been asked, breadth first.
    std::vector<const TSpfRecord*> records = {&FTop};
    // Only answered targets with a usable record add their own targets; a name answered after this
    // call adds its targets in the next round.
    for (const auto& [n, t] : FTargets) {
        if (t.HasRecord) {
            records.push_back(&t.Record);
        }
    }
    // The records point into FTargets: it grows only once they have been read.
    std::vector<std::string> ask;
    for (const TSpfRecord* r : records) {
        for (const TSpfTerm* term : Targets(*r)) {
            const std::string name = ComparableName(term->Value);
            // Skipped: targets with macros, the domain itself, names from earlier rounds (answered
            // or not) and names already taken in this round.
            if (HasMacro(name) || name == FDomain || Find(name) != nullptr ||
                std::find(ask.begin(), ask.end(), name) != ask.end()) {
                continue;
            }
            // The budget counts the names from earlier rounds and this one; once it is reached, no
            // further name is added, although the loops keep scanning.
            if (FAsked + static_cast<int>(ask.size()) >= MaxNames) {
                break;
            }
            ask.push_back(name);
        }
    }
    for (const std::string& name : ask) {
        FTargets.emplace_back(name, TTarget{});
        // FAsked grows only here, together with FTargets, so it always equals FTargets.size().
        ++FAsked;
    }
    return ask;
}

// Names that Next did not hand out are ignored. Every SPF record is counted, but only the first is
// parsed: two of them give Records 2 and HasRecord false.
void TSpfWalk::Answer(const std::string& name, bool exists, const std::vector<std::string>& txt) {
    TTarget* t = Find(ComparableName(name));
    if (t == nullptr) {
        return;
    }
    t->Answered = true;
    t->Exists = exists;
    for (const std::string& record : txt) {
        if (IsSpfRecord(record)) {
            if (++t->Records == 1) {
                t->Record = ParseSpf(record);
            }
        }
    }
    // Two SPF records are none at all (RFC 7208 4.5).
    t->HasRecord = t->Records == 1 && t->Record.Valid;
}

// Answered stays false, so CountTarget treats the name as unknown and reports it as unchecked,
// with this reason.
void TSpfWalk::Unanswered(const std::string& name, TSpfSilence why) {
    if (TTarget* t = Find(ComparableName(name))) {
        t->Silent = true;
        t->Why = std::move(why);
    }
}

// Checks run in this order: a macro costs nothing, and a loop costs nothing but is noted. An
// unknown target makes the count a lower bound. A name that does not exist costs one void lookup.
// Several records, a broken record or none cost nothing below but are noted. Only a single valid
// record is counted into, once per pass.
TSpfWalk::TCost TSpfWalk::CountTarget(const TSpfTerm& term, TCounting& c) const {
    const std::string name = ComparableName(term.Value);
    if (HasMacro(name)) {
        return {};
    }
    if (name == FDomain || std::find(c.Path.begin(), c.Path.end(), name) != c.Path.end()) {
        AddOnce(c.Loops, term.Text);
        return {};
    }
    const TTarget* t = Find(name);
    if (t != nullptr && t->Silent) {
        AddOnce(c.Unchecked, {term.Text, SilenceText(t->Why)});
    }
    if (t == nullptr || !t->Answered) {
        return {0, 0, true}; // past the budget of names, or no answer: not known
    }
    if (!t->Exists) {
        AddOnce(c.Missing, term.Text);
        return {0, 1, false};
    }
    if (t->Records > 1) {
        AddOnce(c.Multiple, {term.Text, t->Records});
        return {};
    }
    if (t->Records == 1 && !t->Record.Valid) {
        AddOnce(c.Broken, {term.Text, t->Record.Problem});
        return {};
    }
    if (!t->HasRecord) {
        AddOnce(c.Missing, term.Text);
        return {};
    }
    if (const auto done = c.Done.find(name); done != c.Done.end()) {
        return done->second;
    }
    // The name stays on Path only while its record is counted, so a later sibling that includes it
    // again is a repeat found in Done, not a loop.
    c.Path.push_back(name);
    const TCost cost = Count(t->Record, c, false);
    c.Path.pop_back();
    c.Done.emplace(name, cost);
    return cost;
}

// Each DNS-asking term costs one, and an include or a counted redirect adds what its target costs.
// Take "v=spf1 mx include:a ~all", with a as "v=spf1 a include:b" and b as "v=spf1 mx". Then b
// costs 1, a costs 1 + (1 + 1) = 3, and the top costs 1 + (1 + 3) = 5. Terms gets "mx" and
// "include:a (4)".
TSpfWalk::TCost TSpfWalk::Count(const TSpfRecord& record, TCounting& c, bool top) const {
    TCost cost;
    const bool hasAll = record.All() != nullptr;
    for (const TSpfTerm& term : record.Terms) {
        // A redirect beside "all" is ignored (RFC 7208 6.1).
        if (!AsksDns(term) || (term.Modifier && hasAll)) {
            continue;
        }
        TCost part{1, 0, false};
        if (term.Modifier || term.Mechanism == TSpfMechanism::Include) {
            const TCost below = CountTarget(term, c);
            Add(part.Lookups, below.Lookups, MaxLookups);
            part.Voids = below.Voids;
            part.Unknown = below.Unknown;
        }
        Add(cost.Lookups, part.Lookups, MaxLookups);
        Add(cost.Voids, part.Voids, MaxVoids);
        cost.Unknown = cost.Unknown || part.Unknown;
        if (top) {
            c.Terms.push_back(part.Lookups > MaxLookups ? term.Text + " (11 or more)"
                              : part.Lookups > 1
                                  ? term.Text + " (" + std::to_string(part.Lookups) + ")"
                                  : term.Text);
        }
    }
    return cost;
}

// Each call starts from a fresh TCounting, so the result reflects every answer given so far.
int TSpfWalk::Lookups() const {
    TCounting c;
    return Count(FTop, c, true).Lookups;
}

namespace {

// The "all" the top record's redirect chain ends on, when the chain was followed to it: the
// record receivers evaluate in the top record's place.
void RedirectAll(const TSpfTerm& redirect, const TSpfTerm& all,
                 std::vector<TMailFinding>& findings) {
    // Only + and ? bring a finding; a chain ending on -all or ~all adds nothing here.
    const std::string via = "\"" + redirect.Text + "\" ends on \"" + all.Text + "\", which ";
    if (all.Qualifier == '+') {
        findings.push_back(
            {TMailLevel::Problem, "spf-plus-all", via + "lets every host on the Internet send"});
    } else if (all.Qualifier == '?') {
        findings.push_back({TMailLevel::Warning, "spf-neutral-all",
                            via + "says nothing of hosts that are not listed"});
    }
}

} // namespace

std::vector<TMailFinding> TSpfWalk::Findings() const {
    TCounting c;
    const TCost cost = Count(FTop, c, true);
    std::vector<TMailFinding> findings;
    if (!c.Loops.empty()) {
        findings.push_back(
            {TMailLevel::Problem, "spf-loop", "an include loop: " + Joined(c.Loops)});
    }
    for (const std::string& m : c.Missing) {
        findings.push_back(
            {TMailLevel::Problem, "spf-include-missing", m + ": the name has no SPF record"});
    }
    for (const auto& [term, records] : c.Multiple) {
        findings.push_back({TMailLevel::Problem, "spf-multiple",
                            term + ": the name has " + std::to_string(records) +
                                " SPF records; receivers take none"});
    }
    for (const auto& [term, problem] : c.Broken) {
        findings.push_back({TMailLevel::Problem, "spf-syntax",
                            term + ": the name's SPF record breaks the grammar: " + problem});
    }
    const bool over = cost.Lookups > MaxLookups;
    for (size_t i = 0; i < c.Unchecked.size(); ++i) {
        // Only the first unchecked target carries the lower bound. None carries it once the limit
        // is passed, since the unknown terms could only raise the count.
        const auto& [term, why] = c.Unchecked[i];
        // Below the limit, a count without the targets' terms is only a lower bound.
        const std::string bound = i == 0 && !over
                                      ? "; at least " + std::to_string(cost.Lookups) +
                                            (cost.Lookups == 1 ? " DNS lookup" : " DNS lookups")
                                      : "";
        findings.push_back(
            {TMailLevel::Warning, "spf-unchecked", term + " not checked: " + why + bound});
    }
    if (over) {
        findings.push_back({TMailLevel::Problem, "spf-lookups",
                            "more than " + std::to_string(MaxLookups) +
                                " DNS lookups, where receivers stop: " + Joined(c.Terms)});
    }
    if (cost.Voids > MaxVoids) {
        findings.push_back({TMailLevel::Problem, "spf-void",
                            "more than " + std::to_string(MaxVoids) + " void lookups"});
    }
    const TSpfRecord* at = &FTop;
    const TSpfTerm* redirect = nullptr;
    // Each hop names a target asked once; at most that many hops.
    for (size_t hops = 0; hops <= FTargets.size() && at->All() == nullptr; ++hops) {
        const TSpfTerm* next = at->Redirect();
        const TTarget* t = next != nullptr ? Find(ComparableName(next->Value)) : nullptr;
        if (t == nullptr || !t->HasRecord) {
            break;
        }
        // The redirect named in the finding stays the one the top record writes, however many hops
        // follow it.
        redirect = redirect != nullptr ? redirect : next;
        at = &t->Record;
    }
    if (redirect != nullptr && at->All() != nullptr) {
        RedirectAll(*redirect, *at->All(), findings);
    }
    return findings;
}
