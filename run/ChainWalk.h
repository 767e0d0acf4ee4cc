#pragma once

#include "ChainChecks.h"
#include "DnssecChain.h"
#include "EventLoop.h"
#include "Exchange.h"
#include "Reply.h"
#include "SecureApi.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The chain of trust of one server's answer, asked of that server alone: from the signer of the
// answer upward, each zone's DNSKEY set and, at its parent, its DS set (DO and CD set), each
// zone once, until a trust anchor; an unsigned answer is followed up by DS queries until the
// delegation that makes it insecure. A step function: the driver asks what Next gives and hands
// back each outcome; Check then runs the cryptography (the secure module) over what came.

// Trust anchors as records in wire form (DS or DNSKEY, any owner), one record list each.
struct TTrustAnchors {
    std::vector<std::string> Records;
    std::vector<std::string> Owners; // each record's owner in wire form
};

// Reads a trust-anchor file's text (zone-file lines) through the module: false with the
// problem when a line is no record or no line is a DS or DNSKEY record.
bool ReadTrustAnchors(const TarneloSecureApi& api, const std::string& text, TTrustAnchors& anchors,
                      std::string& problem);

class TChainWalk {
public:
    // answer: the server's reply to questionWire / type; ad: the AD bit it set, asked without CD.
    TChainWalk(std::string questionWire, uint16_t type, TReply answer, bool ad,
               const TTrustAnchors& anchors);

    // The next question to ask, with the slot its outcome goes back to; none when nothing more
    // is to be asked now.
    std::optional<std::pair<size_t, TQuestion>> Next();
    void Take(size_t slot, TExchangeOutcome&& outcome);

    // The checks over what came, from the top.
    TDnssecChain Check(TChainChecks& checks) const;

private:
    struct TCut {
        std::string Wire;
        bool Anchor = false;
        bool Probe = false;
        std::optional<TReply> Keys;
        std::optional<TReply> Ds;
    };
    struct TAsk {
        size_t Cut;
        uint16_t Type;
    };
    static TChainZone CheckCut(TChainChecks& checks, const TTrustAnchors& anchors, const TCut& cut,
                               std::string& parentKeys);
    void AddCut(const std::string& wire, bool probe);
    void Climb(size_t cut, const TReply& ds);
    bool IsAnchor(const std::string& wire) const;

    std::string FQuestion;
    uint16_t FType;
    TReply FAnswer;
    bool FAd;
    const TTrustAnchors& FAnchors;
    std::vector<TCut> FCuts; // from the answer upward
    std::vector<TAsk> FToAsk;
    std::vector<TAsk> FSlots;
    size_t FNextAsk = 0;
    bool FTooDeep = false;
    bool FNoAnchor = false;
    std::string FUnanswered;
    uint16_t FUnansweredType = 0;
};
