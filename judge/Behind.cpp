/*
 * Traces a listed server's answer and TTL back to the authoritative servers. SourceOf finds the
 * first usable server that gives the same answer and marks whether its serial lags the newest.
 * TtlMarkOf places the listed TTL against the authoritative TTLs. IsBehind asks whether the
 * findings list a server under a lagging serial.
 */
#include "Behind.h"

#include "Judge.h"

#include <algorithm>

std::optional<TAuthoritativeSource> SourceOf(const TAnswer& answer,
                                             const std::vector<TAuthoritativeAnswer>& authoritative,
                                             const std::optional<TAnswer>& zoneAnswer,
                                             std::optional<uint32_t> newest) {
    for (const TAuthoritativeAnswer& a : authoritative) {
        if (!a.Usable || !SameAnswer(a.Answer, answer)) {
            continue;
        }
        TAuthoritativeSource s;
        s.Server = a.Server;
        s.Serial = a.Serial;
        s.HasSerial = a.HasSerial;
        // Without its own serial or a known newest serial there is nothing to compare, so Behind
        // stays false.
        s.Behind = a.HasSerial && newest && SerialBefore(a.Serial, *newest);
        s.ZoneOwn = zoneAnswer && SameAnswer(*zoneAnswer, answer);
        return s;
    }
    return std::nullopt;
}

TTtlMark TtlMarkOf(const TServerReport& listed, const std::vector<TServerReport>& authoritative) {
    TTtlMark mark;
    mark.Ttl = listed.Ttl;
    // An unusable report, or one with no TTL, gets kind None with only its TTL copied.
    if (!listed.Usable || !listed.HasTtl) {
        return mark;
    }
    const TAnswer answer = AnswerOf(listed);
    std::vector<const TServerReport*> zone;
    for (const TServerReport& a : authoritative) {
        if (a.Usable && a.HasTtl) {
            zone.push_back(&a);
        }
    }
    if (zone.empty()) {
        return mark;
    }
    const auto byTtl = [](const TServerReport* a, const TServerReport* b) {
        return a->Ttl < b->Ttl;
    };
    // A TTL no larger than the smallest authoritative one could be a cache counting down from any
    // of them, so it gets no mark. For example, a listed 300 beside zone TTLs 300 and 3600 stays
    // None.
    if (listed.Ttl <= (*std::min_element(zone.begin(), zone.end(), byTtl))->Ttl) {
        return mark;
    }
    // A cache counts a TTL down from what it was given: the server that gave it gives at least
    // as much, and one that gives the same records is the likelier source.
    const TServerReport* match = nullptr;
    bool matchSame = false;
    for (const TServerReport* a : zone) {
        if (a->Ttl < listed.Ttl) {
            continue;
        }
        const bool same = SameAnswer(AnswerOf(*a), answer);
        // The first candidate is taken, then replaced by one that gives the same answer, and among
        // equals by the smaller TTL. For example, listed 1000 beside 300, 3600 (different) and
        // 7200 (same) picks 7200.
        if (match == nullptr || (same && !matchSame) ||
            (same == matchSame && a->Ttl < match->Ttl)) {
            match = a;
            matchSame = same;
        }
    }
    if (match != nullptr) {
        mark.Kind = TTtlMark::TKind::AsServer;
        mark.Server = match->Server;
        return mark;
    }
    // This point is reached only when every authoritative TTL is below the listed one, so none of
    // them could have been its source.
    mark.Kind = TTtlMark::TKind::Above;
    mark.ZoneTtl = (*std::max_element(zone.begin(), zone.end(), byTtl))->Ttl;
    return mark;
}

bool IsBehind(const TFindings& f, const std::string& server) {
    return std::any_of(f.Serials.begin(), f.Serials.end(), [&](const TFindings::TSerial& s) {
        return s.Behind && std::find(s.Servers.begin(), s.Servers.end(), server) != s.Servers.end();
    });
}
