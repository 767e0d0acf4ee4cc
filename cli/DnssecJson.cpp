/*
 * Renders DNSSEC results as nlohmann JSON. ServerDnssecJson gives one server's status, reason, AD
 * flag and chain of zones, and each zone lists its DS and DNSKEY entries through KeysJson.
 * ValidationJson gives the summary across servers: the servers in each result class, the rollover
 * zone with the servers that trust each key, and a findings array of false-AD and rollover
 * problems. Each finding carries a code and a level for machine use.
 */
#include "DnssecJson.h"

#include "ByteStrings.h"
#include "CodePage.h"
#include "DnssecWords.h"

namespace {

nlohmann::json KeysJson(const std::vector<TChainKey>& keys, bool ds) {
    nlohmann::json list = nlohmann::json::array();
    for (const TChainKey& k : keys) {
        // DS entries carry a digest type and DNSKEY entries do not; the ds flag chooses.
        nlohmann::json key = {{"key_tag", k.KeyTag}, {"algorithm", k.Algorithm}};
        if (ds) {
            key["digest_type"] = k.DigestType;
        }
        key["ttl"] = k.Ttl;
        list.push_back(std::move(key));
    }
    return list;
}

nlohmann::json ChainJson(const TDnssecChain& chain) {
    nlohmann::json zones = nlohmann::json::array();
    for (const TChainZone& z : chain.Zones) {
        nlohmann::json zone = {{"zone", AnsiToUtf8(z.Zone)}};
        // An anchored zone gets no ds array and a probed zone no dnskey array: the key omitted,
        // not written empty.
        if (!z.Anchor) {
            zone["ds"] = KeysJson(z.Ds, true);
        }
        if (!z.Probe) {
            zone["dnskey"] = KeysJson(z.Dnskey, false);
        }
        // validated_by holds the signing key tag only when the DNSKEY set's signature is Valid,
        // and is JSON null otherwise.
        zone["validated_by"] = z.KeysSigned.State == TSignatureState::Valid
                                   ? nlohmann::json(z.KeysSigned.KeyTag)
                                   : nlohmann::json();
        zones.push_back(std::move(zone));
    }
    return zones;
}

nlohmann::json Names(const std::vector<uint32_t>& members, const TCompactStrings& servers) {
    nlohmann::json list = nlohmann::json::array();
    for (const uint32_t i : members) {
        list.push_back(PresentUtf8Text(servers[i]));
    }
    return list;
}

// DsMismatch breaks out to the final return, which also serves any kind the switch does not list.
const char* RolloverCode(TRolloverFinding::TKind kind) {
    switch (kind) {
    case TRolloverFinding::TKind::DsStale:
        return "dnssec-ds-stale";
    case TRolloverFinding::TKind::DnskeyStale:
        return "dnssec-dnskey-stale";
    case TRolloverFinding::TKind::DsMismatch:
        break;
    }
    return "dnssec-ds-mismatch";
}

} // namespace

nlohmann::json ServerDnssecJson(const TServerReport& r) {
    const TDnssecVerdict& v = r.Dnssec.Verdict;
    const std::string reason = DnssecReasonText(v);
    return {{"status", DnssecStatusName(v.Status)},
            {"reason", reason.empty() ? nlohmann::json() : nlohmann::json(reason)},
            {"ad", r.Dnssec.Chain.Ad},
            {"chain", ChainJson(r.Dnssec.Chain)}};
}

nlohmann::json ValidationJson(const TFindings& f, const TCompactStrings& servers) {
    const TDnssecValidation& v = f.Validation;
    nlohmann::json findings = nlohmann::json::array();
    // For each false-AD index, the matching Verdicts entry supplies the reason. An index with no
    // verdict yields no finding, and each duplicate verdict entry yields its own finding.
    for (const uint32_t index : v.FalseAd) {
        for (const auto& [i, verdict] : v.Verdicts) {
            if (i == index) {
                findings.push_back({{"code", "dnssec-false-ad"},
                                    {"level", "problem"},
                                    {"server", PresentUtf8Text(servers[i])},
                                    {"reason", DnssecReasonText(verdict)}});
            }
        }
    }
    for (const TRolloverFinding& r : v.Rollover.Findings) {
        const bool stale = r.Kind == TRolloverFinding::TKind::DnskeyStale;
        nlohmann::json key = {{"key_tag", r.Key.KeyTag}};
        // A stale-DNSKEY finding carries only the key tag, while the DS-based findings also carry
        // algorithm and digest type.
        if (!stale) {
            key["algorithm"] = r.Key.Algorithm;
            key["digest_type"] = r.Key.DigestType;
        }
        nlohmann::json finding = {{"code", RolloverCode(r.Kind)}, {"level", "problem"}};
        // A mismatch is located at the parent zone, and the other kinds at the server holding the
        // stale data.
        if (r.Kind == TRolloverFinding::TKind::DsMismatch) {
            finding["at"] = AnsiToUtf8(r.Parent);
        } else {
            finding["server"] = PresentUtf8Text(servers[r.Index]);
        }
        finding["zone"] = AnsiToUtf8(r.Zone);
        finding["key"] = std::move(key);
        finding["ttl"] = r.TtlS;
        findings.push_back(std::move(finding));
    }
    nlohmann::json keys = nlohmann::json::array();
    for (const TRollover::TKeyTrust& k : v.Rollover.Keys) {
        keys.push_back({{"key_tag", k.KeyTag}, {"trusted_by", Names(k.TrustedBy, servers)}});
    }
    // An empty anchor file name stands for the root's anchor, written as "root".
    return {{"anchor", v.AnchorFile.empty() ? std::string("root") : PresentUtf8Text(v.AnchorFile)},
            {"secure", Names(v.Secure, servers)},
            {"insecure", Names(v.Insecure, servers)},
            {"bogus", Names(v.Bogus, servers)},
            {"indeterminate", Names(v.Indeterminate, servers)},
            {"false_ad", Names(v.FalseAd, servers)},
            {"zone", AnsiToUtf8(v.Rollover.Zone)},
            {"keys", std::move(keys)},
            {"findings", std::move(findings)}};
}
