#pragma once

#include "Report.h"
#include "Verdict.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A listed server's answer traced back to the zone: an answer that differs from the reference
// but that an authoritative server still gives is no cache's doing, and it will not clear by
// waiting out a TTL.

struct TAuthoritativeAnswer;

// The authoritative server that gives a listed server's answer.
struct TAuthoritativeSource {
    std::string Server; // the NS name, in presentation form
    uint32_t Serial = 0;
    bool HasSerial = false;
    bool Behind = false;  // its serial is before the newest the zone's servers give (RFC 1982)
    bool ZoneOwn = false; // the answer the zone's servers give as theirs (it differs from --expect)
};

// The first usable authoritative server whose answer is answer, or none. zoneAnswer: the zone's
// own answer when there is one; newest: the newest serial among the zone's servers.
std::optional<TAuthoritativeSource> SourceOf(const TAnswer& answer,
                                             const std::vector<TAuthoritativeAnswer>& authoritative,
                                             const std::optional<TAnswer>& zoneAnswer,
                                             std::optional<uint32_t> newest);

// How a listed server's TTL stands beside the TTLs the authoritative servers give: within the
// smallest of them, as large as one of them gives it (that server named), or above them all.
struct TTtlMark {
    enum class TKind { None, AsServer, Above };
    TKind Kind = TKind::None;
    uint32_t Ttl = 0;     // the listed server's
    uint32_t ZoneTtl = 0; // Above: the largest the authoritative servers give
    std::string Server;   // AsServer: the NS name, in presentation form
};

// listed: a listed server's report; authoritative: the authoritative servers' reports.
TTtlMark TtlMarkOf(const TServerReport& listed, const std::vector<TServerReport>& authoritative);
