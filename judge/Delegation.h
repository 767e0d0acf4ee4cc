#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The delegation of a zone as its parent gives it (the referral's NS set and glue) against the
// zone's own NS RRset and its servers' own addresses. No I/O, no words.

struct TDelegationFacts {
    bool Known = false; // a referral to the zone was followed: the parent's set is known
    std::string Parent; // the parent zone, in presentation form; "." for the root
    std::vector<std::string> ParentNs; // names in presentation form, as the referral gave them
    std::vector<std::string> ChildNs;  // as the zone's NS RRset gave them
    // One address type of one name the parent gives glue for, beside what the name's own
    // lookup found (when it brought an answer).
    struct TGlue {
        std::string Name;              // in presentation form
        uint16_t Type = 0;             // A or AAAA
        std::vector<std::string> Glue; // address texts
        bool OwnAnswered = false;
        std::vector<std::string> Own;
    };
    std::vector<TGlue> Glue;
};

struct TDelegationFindings {
    std::vector<std::string> ParentOnly; // in the parent's set alone, in name order
    std::vector<std::string> ChildOnly;  // in the zone's own set alone, in name order
    // Glue that is not what the host's own records give.
    std::vector<TDelegationFacts::TGlue> GlueDiffers;
    bool Mismatch() const { return !ParentOnly.empty() || !ChildOnly.empty(); }
    bool Any() const { return Mismatch() || !GlueDiffers.empty(); }
};

// Names compare without letter case or a final dot; addresses as sets.
TDelegationFindings JudgeDelegation(const TDelegationFacts& facts);
