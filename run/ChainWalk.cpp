#include "ChainWalk.h"

#include "Authority.h"
#include "ChainRecords.h"
#include "DnsProtocol.h"

#include <algorithm>

using namespace DnsProtocol;

namespace {

// A validator follows at most this many zones from an answer to its trust anchor.
constexpr size_t MaxZones = 16;

std::string ParentOf(const std::string& wire) {
    if (wire.size() <= 1) {
        return wire;
    }
    return wire.substr(1 + static_cast<uint8_t>(wire[0]));
}

std::optional<std::string> SoaOwner(const TReply& reply) {
    for (const TRecordView& r : reply.Authority) {
        if (r.Type == TypeSOA) {
            return r.Owner;
        }
    }
    return std::nullopt;
}

// The signer of the records that deny: the SOA, NSEC or NSEC3 of the authority section.
std::optional<std::string> DenialSigner(const TReply& reply) {
    return ChainRecords::SignerOf(reply, reply.Authority, nullptr,
                                  {TypeSOA, ChainRecords::TypeNsec, ChainRecords::TypeNsec3});
}

} // namespace

TChainWalk::TChainWalk(std::string questionWire, uint16_t type, TReply answer, bool ad,
                       const TTrustAnchors& anchors)
    : FQuestion(std::move(questionWire)), FType(type), FAnswer(std::move(answer)), FAd(ad),
      FAnchors(anchors) {
    const uint16_t answerType = ChainRecords::AnswerTypeOf(FAnswer, FQuestion, FType);
    const std::optional<std::string> signer =
        answerType != 0 ? ChainRecords::SignerOf(FAnswer, FAnswer.Answer, &FQuestion, {answerType})
                        : DenialSigner(FAnswer);
    if (signer) {
        if (IsInZone(*signer, FQuestion)) {
            AddCut(*signer, false);
        } else {
            FTooDeep = true;
        }
        return;
    }
    // Unsigned: where the zone that holds the name is cut off from the signed tree.
    const std::optional<std::string> soa = answerType == 0 ? SoaOwner(FAnswer) : std::nullopt;
    AddCut(soa && IsInZone(*soa, FQuestion) ? *soa : FQuestion, true);
}

bool TChainWalk::IsAnchor(const std::string& wire) const {
    return std::any_of(FAnchors.Owners.begin(), FAnchors.Owners.end(),
                       [&](const std::string& owner) { return SameWireName(owner, wire); });
}

void TChainWalk::AddCut(const std::string& wire, bool probe) {
    for (const TCut& c : FCuts) {
        if (SameWireName(c.Wire, wire)) {
            return;
        }
    }
    if (FCuts.size() >= MaxZones) {
        FTooDeep = true;
        return;
    }
    TCut cut;
    cut.Wire = wire;
    cut.Anchor = IsAnchor(wire);
    // The anchor's own name is checked by its keys, never by a DS above it.
    cut.Probe = probe && !cut.Anchor;
    if (!cut.Anchor && wire.size() <= 1) {
        FNoAnchor = true;
        return;
    }
    FCuts.push_back(std::move(cut));
    const size_t at = FCuts.size() - 1;
    if (!FCuts[at].Probe) {
        FToAsk.push_back({at, ChainRecords::TypeDnskey});
    }
    if (!FCuts[at].Anchor) {
        FToAsk.push_back({at, ChainRecords::TypeDs});
    }
}

std::optional<std::pair<size_t, TQuestion>> TChainWalk::Next() {
    if (!FUnanswered.empty() || FTooDeep || FNoAnchor || FNextAsk >= FToAsk.size()) {
        return std::nullopt;
    }
    const TAsk ask = FToAsk[FNextAsk++];
    FSlots.push_back(ask);
    TQuestion q;
    q.NameWire = FCuts[ask.Cut].Wire;
    q.Type = ask.Type;
    q.Dnssec = true;
    q.CheckingDisabled = true;
    return std::make_pair(FSlots.size() - 1, std::move(q));
}

void TChainWalk::Take(size_t slot, TExchangeOutcome&& outcome) {
    const TAsk ask = FSlots[slot];
    TExchangeResult& result = outcome.Result;
    if (!result.Answered()) {
        if (FUnanswered.empty()) {
            FUnanswered = WireNamePresented(FCuts[ask.Cut].Wire);
            FUnansweredType = ask.Type;
        }
        return;
    }
    if (ask.Type == ChainRecords::TypeDnskey) {
        FCuts[ask.Cut].Keys = std::move(result.Reply);
        return;
    }
    FCuts[ask.Cut].Ds = std::move(result.Reply);
    const TReply ds = *FCuts[ask.Cut].Ds;
    Climb(ask.Cut, ds);
}

// The zone above a cut: the signer of its DS answer or of the denial of one; for an unsigned
// answer, the zone that gave it, else the name's parent.
void TChainWalk::Climb(size_t cut, const TReply& ds) {
    const std::string name = FCuts[cut].Wire;
    std::optional<std::string> signer =
        ChainRecords::SignerOf(ds, ds.Answer, &name, {ChainRecords::TypeDs});
    if (!signer) {
        signer = DenialSigner(ds);
    }
    if (signer) {
        if (!IsInZone(*signer, name) || SameWireName(*signer, name)) {
            FTooDeep = true;
            return;
        }
        AddCut(*signer, false);
        return;
    }
    if (name.size() <= 1) {
        FNoAnchor = true;
        return;
    }
    const std::optional<std::string> soa = SoaOwner(ds);
    const bool above = soa && IsInZone(*soa, name) && !SameWireName(*soa, name);
    AddCut(above ? *soa : ParentOf(name), true);
}
