/*
 * Collects each listed server's DNSSEC verdict into TDnssecValidation: status lists, false AD
 * claims, non-secure verdicts and the zone's keys for the rollover check. Under --auth,
 * AddZoneReference keeps the first qualifying authoritative zone keys as the reference.
 * FinishValidation runs once all servers are in: it sorts every list by listed index and judges
 * the rollover.
 */
#include "DnssecTally.h"

#include <algorithm>

void AddValidation(TDnssecValidation& v, uint32_t index, const TDnssecResult& result) {
    const TDnssecVerdict& verdict = result.Verdict;
    // A verdict of None returns before Asked is set, so such a server leaves no trace, not even
    // its zone keys.
    switch (verdict.Status) {
    case TDnssecStatus::None:
        return;
    case TDnssecStatus::Secure:
        v.Secure.push_back(index);
        break;
    case TDnssecStatus::Insecure:
        v.Insecure.push_back(index);
        break;
    case TDnssecStatus::Bogus:
        v.Bogus.push_back(index);
        break;
    case TDnssecStatus::Indeterminate:
        v.Indeterminate.push_back(index);
        break;
    }
    v.Asked = true;
    if (verdict.FalseAd) {
        v.FalseAd.push_back(index);
    }
    if (verdict.Status != TDnssecStatus::Secure) {
        v.Verdicts.emplace_back(index, verdict);
    }
    if (TZoneKeys keys; ZoneKeysOf(index, result.Chain, keys)) {
        v.ZoneKeys.push_back(std::move(keys));
    }
}

void AddZoneReference(TDnssecValidation& v, const TDnssecResult& result) {
    const TDnssecChain& c = result.Chain;
    // The zone's own entry, after its parent's name when the parent's DS set was asked.
    if (v.HasZoneReference || c.Zones.empty() || c.Zones.size() > 2 ||
        c.Zones.back().Dnskey.empty()) {
        return;
    }
    const TChainZone& z = c.Zones.back();
    v.HasZoneReference = true;
    v.ZoneReference.Zone = z.Zone;
    v.ZoneReference.Parent = c.Zones.size() == 2 ? c.Zones.front().Zone : std::string();
    // An unanswered DS query leaves the reference's DS empty.
    if (z.DsAnswered) {
        v.ZoneReference.Ds = z.Ds;
        v.ZoneReference.DsTtl = z.DsTtl;
    }
    v.ZoneReference.Dnskey = z.Dnskey;
    v.ZoneReference.DnskeyTtl = z.DnskeyTtl;
    v.ZoneReference.KeysSignedBy = z.KeysSignedBy;
    v.ZoneReference.AnswerSignedBy = c.AnswerSignedBy;
}

void FinishValidation(TDnssecValidation& v) {
    for (auto* list : {&v.Secure, &v.Insecure, &v.Bogus, &v.Indeterminate, &v.FalseAd}) {
        std::sort(list->begin(), list->end());
    }
    std::sort(v.Verdicts.begin(), v.Verdicts.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::sort(v.ZoneKeys.begin(), v.ZoneKeys.end(),
              [](const TZoneKeys& a, const TZoneKeys& b) { return a.Index < b.Index; });
    v.Rollover = JudgeRollover(v.ZoneKeys, v.HasZoneReference ? &v.ZoneReference : nullptr);
}
