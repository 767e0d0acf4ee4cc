#pragma once

#include "ByteStrings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Whether servers agree, and whether mail hosts can work; pure functions over answers.

// One record of an answer: for MX its preference and host; for other types the text alone.
// Hosts and texts are in presentation form, as shown. Key is what the record compares by, made
// with the record: a host's name without letter case or a final dot, a text as it stands.
struct TRecord {
    std::optional<uint16_t> Preference;
    std::string Text;
    // What the record compares by: a host's name folded, a text as it stands, a mail record's
    // name and bytes.
    std::string Key;
    // An MX host from a reply: its labels as the server sent them.
    std::string Wire;
    TRecord() = default;
    TRecord(std::optional<uint16_t> preference, std::string text)
        : Preference(preference), Text(std::move(text)),
          Key(preference ? ComparableName(Text) : Text) {}
    // Tables of answers write a record without a preference as {-1, TEXT}.
    TRecord(int preference, std::string text)
        : TRecord(preference >= 0 ? std::optional<uint16_t>(static_cast<uint16_t>(preference))
                                  : std::nullopt,
                  std::move(text)) {}
};

// A configured mail host, with its preference or none where any will do: a host either way.
TRecord HostRecord(std::optional<uint16_t> preference, std::string host);

// An answer: its records, or that the domain does not exist (NXDOMAIN, without records), which
// groups and compares like any other answer.
struct TAnswer : std::vector<TRecord> {
    using std::vector<TRecord>::vector;
    TAnswer() = default;
    TAnswer(std::vector<TRecord> records) : std::vector<TRecord>(std::move(records)) {}
    bool NxDomain = false;
};

TAnswer NxDomainAnswer();

// The mail hosts the user configured (--expect): each host with its preference, or none where
// any preference will do.
using TExpectation = std::vector<TRecord>;

// The same (preference, host) pairs, duplicates aside.
bool SameAnswer(const TAnswer& a, const TAnswer& b);

struct TDifference {
    std::vector<TRecord> Missing; // in the reference, not in this answer
    std::vector<TRecord> Extra;   // in this answer, not in the reference
    // A host in both with other preferences: the host, the reference's and this answer's.
    struct TChanged {
        std::string Host;
        std::vector<uint16_t> Reference;
        std::vector<uint16_t> Here;
    };
    std::vector<TChanged> Changed;
    bool HereNxDomain = false;      // this answer says the domain does not exist
    bool ReferenceNxDomain = false; // the reference says so, and this answer gives records
    bool Empty() const {
        return Missing.empty() && Extra.empty() && Changed.empty() && !HereNxDomain &&
               !ReferenceNxDomain;
    }
};

TDifference Compare(const TAnswer& reference, const TAnswer& answer);

// The answer against the configured hosts: exactly the same hosts, and the given preferences.
bool MatchesExpectation(const TExpectation& expectation, const TAnswer& answer);
TDifference CompareWithExpectation(const TExpectation& expectation, const TAnswer& answer);

// One string per answer that is equal exactly when the answers are the same.
std::string CanonicalKey(const TAnswer& answer);

// The largest of some groups, by their sizes: the earliest of those as large as any, and
// whether another is as large.
struct TLargest {
    size_t Earliest = 0;
    bool Tie = false;
};
TLargest LargestOf(const std::vector<size_t>& sizes);

// Answers in list order, with whether each is usable. Groups of servers with the same answer;
// the reference is the largest group, on a tie the one with the earliest server.
struct TGrouping {
    std::vector<std::vector<size_t>> Groups; // indexes into the answers, groups by first member
    size_t Reference = 0;                    // index into Groups; meaningless without groups
};

TGrouping GroupAnswers(const std::vector<const TAnswer*>& answers);

// RFC 1982 serial number arithmetic: a is before b. Neither is before the other when they are
// equal or exactly 2^31 apart.
bool SerialBefore(uint32_t a, uint32_t b) noexcept;

// Seconds from now to an RRSIG time (negative once past), read as the RFC 4034 3.1.5 serial
// arithmetic says: the time within 68 years either side of now.
long long SecondsUntil(uint32_t when, long long now) noexcept;

// An IPv4 or IPv6 address (optionally in brackets, with a final dot) where a name belongs.
bool IsAddressLiteral(std::string name);

// One MX of preference 0 whose host is the root (RFC 7505).
bool IsNullMx(const TAnswer& answer);

// The addresses and alias a host lookup found.
struct THostAddresses {
    bool Asked = false;
    bool Answered = false; // both lookups gave usable replies
    std::vector<std::string> Addresses;
    std::string AliasTarget; // non-empty when the host is a CNAME
    // Another server found an address for the host: its own lookup here is no problem.
    bool FoundElsewhere = false;
};

// What can be wrong with a host of an MX answer.
enum class THostProblemKind {
    NullMxMixed,    // a null MX beside other hosts
    Duplicate,      // the same host twice
    AddressLiteral, // an address where a host name belongs
    Alias,          // a CNAME, to AliasTarget
    NoAddress,      // the lookups found neither an A nor an AAAA record
    NotLookedUp,    // the lookups gave no usable reply
};

struct THostProblem {
    THostProblemKind Kind;
    std::string AliasTarget; // Alias: where the CNAME points, in presentation form
    bool operator==(const THostProblem&) const = default;
};

// As --mail names the problem: "mx-ip", "mx-no-address", …
const char* HostProblemCode(THostProblemKind kind);

// The problems of an MX answer, one list per host (index-aligned with answer; addresses may be
// empty when hosts were not checked).
std::vector<std::vector<THostProblem>> HostProblems(const TAnswer& answer,
                                                    const std::vector<THostAddresses>& addresses);
