/*
 * Writes a run's JSON document through the writer interface. Entries from non-authoritative
 * servers are streamed into a "servers" array as their blocks arrive. Everything else is held in a
 * tail object that Finish writes last. Authoritative entries are rendered into a queue by
 * RenderBlock and moved into the tail when WriteBlock meets their blocks, in order. Summary fills
 * the tail from the findings and keeps pointers to them and to the server list. Finish uses those
 * pointers to stream the groups, so both must outlive Finish.
 */
#include "AuthorityWords.h"
#include "ByteStrings.h"
#include "CodePage.h"
#include "DnsProtocol.h"
#include "DnssecJson.h"
#include "JsonParts.h"
#include "MailProbe.h"
#include "RecordForms.h"
#include "Writers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <ostream>

namespace {

// Invalid UTF-8 (an entry's own bytes) becomes U+FFFD instead of ending the program.
std::string Dump(const nlohmann::json& value) {
    // An indent of -1 gives compact one-line output, and ensure_ascii false keeps UTF-8 bytes as
    // they are.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Utf8(const std::string& shown) {
    return AnsiToUtf8(shown);
}

// Mail hosts as objects (a preference of null: any, as --expect allows), other records as text.
nlohmann::json JsonRecords(const TAnswer& records, bool mail) {
    nlohmann::json out = nlohmann::json::array();
    // An NXDOMAIN answer is written as an empty list, whatever records it holds.
    if (records.NxDomain) {
        return out;
    }
    for (const TRecord& r : records) {
        if (mail) {
            out.push_back({{"preference",
                            r.Preference ? nlohmann::json(*r.Preference) : nlohmann::json(nullptr)},
                           {"host", Utf8(r.Text)}});
        } else {
            out.push_back(Utf8(r.Text));
        }
    }
    return out;
}

nlohmann::json JsonDifference(const TDifference& d, bool mail) {
    nlohmann::json changed = nlohmann::json::array();
    for (const auto& c : d.Changed) {
        // Each host whose preference differs, with the reference's value and this server's.
        changed.push_back({{"host", Utf8(c.Host)}, {"reference", c.Reference}, {"here", c.Here}});
    }
    return {{"nxdomain", d.HereNxDomain},
            {"missing", JsonRecords(d.Missing, mail)},
            {"extra", JsonRecords(d.Extra, mail)},
            {"preference", changed},
            {"text", Utf8(DescribeDifference(d))}};
}

// The document is written as it goes: the "servers" array element by element, the rest at the
// end, so a long run holds no block once it is out.
class TJsonWriter : public TWriter {
public:
    // With oneLine, FBreak is empty, so the joins the writer adds carry no newlines and the whole
    // document is one line.
    TJsonWriter(uint16_t type, int timeoutMs, std::ostream& out, std::ostream& err, bool oneLine,
                const TServerLabels* labels)
        : TWriter(type, timeoutMs, out, err, labels), FBreak(oneLine ? "" : "\n") {}

    // Each call overwrites the "watch" member, so only the latest round is written.
    void WatchRound(size_t round, size_t agree, size_t answering, bool done) override {
        FTail["watch"] = {{"round", round},
                          {"agree", agree},
                          {"answering", answering},
                          {"done", done},
                          {"time", UtcText(std::time(nullptr), IsoFormat)}};
    }

    // An authoritative server's entry goes into the document's tail as a value: it is written
    // at the end, with the zone's facts.
    std::string RenderBlock(const TServerReport& r) override {
        // An authoritative server yields an empty block. Its entry waits in the queue until
        // WriteBlock receives that block, first in, first out.
        if (r.Authoritative) {
            FRenderedAuthoritative.push_back(Entry(r));
            return {};
        }
        return Dump(Entry(r));
    }

    void WriteBlock(TRenderedBlock&& block) override {
        if (block.Authoritative) {
            if (!FRenderedAuthoritative.empty()) {
                FAuthoritative.push_back(std::move(FRenderedAuthoritative.front()));
                FRenderedAuthoritative.pop_front();
            }
            return;
        }
        // The first streamed entry opens the object and the array, and later ones are preceded by
        // a comma. Two entries give "{", "servers": [, A, a comma, then B.
        FOut << (FWritten == 0 ? "{" + FBreak + "\"servers\": [" + FBreak : "," + FBreak)
             << block.Out;
        ++FWritten;
    }

    void Summary(const TFindings& f, const TCompactStrings& servers) override {
        // This fills the "authoritative" member and adds "in_sync" to the summary.
        if (f.Authority.Asked) {
            AuthoritativeTail(f);
        }
        nlohmann::json& summary = FTail["summary"];
        summary["reference"] = f.ExpectedReference        ? "expected"
                               : f.AuthoritativeReference ? "authoritative"
                               : f.HaveReference          ? "majority"
                                                          : nlohmann::json(nullptr);
        summary["no_clear_majority"] = f.NoClearMajority;
        // Answers that an authoritative server still gives do not go stale.
        if (std::any_of(f.Differs.begin(), f.Differs.end(),
                        [](const TFindings::TDiffer& d) { return !d.Source; })) {
            summary["stale_for_s"] = f.StaleForS;
            summary["stale_until"] = UtcText(std::time(nullptr) + f.StaleForS, IsoFormat);
        }
        summary["nxdomain"] = f.NxDomain;
        // Without --mail, an NXDOMAIN that counts as a problem gets the finding MxNoneFinding
        // builds, at problem level.
        if (f.MailVerdicts.empty() && NxDomainIsProblem(f)) {
            const TMailFinding m = MxNoneFinding(true);
            summary["findings"] = {{{"level", "problem"}, {"code", m.Code}, {"text", m.Text}}};
        }
        if (f.AuthoritativeDiffersFromExpected) {
            FTail["authoritative"]["differs_from_expect"] =
                JsonDifference(f.AuthoritativeVsExpected, true);
        }
        summary["agreement"] = f.Agreeing;
        summary["servers"] = f.Listed;
        summary["answer"] = f.HaveReference && !f.NxDomain ? JsonRecords(f.Reference, f.Mail)
                                                           : nlohmann::json(nullptr);
        summary["null_mx"] = f.NullMx;
        if (const std::string hint = SpfTypeHint(FType, f); !hint.empty()) {
            summary["hint"] = hint;
        }
        // The empty "groups" list holds the member's place. WriteSummary streams the real groups
        // from the pointers saved next.
        summary["groups"] = nlohmann::json::array();
        FGroups = &f;
        FServers = &servers;
        nlohmann::json differs = nlohmann::json::array();
        for (const auto& d : f.Differs) {
            differs.push_back({{"server", PresentUtf8Text(servers[d.Index])},
                               {"differs", JsonDifference(d.Difference, Mail())},
                               {"ttl", d.Ttl}});
            if (d.Source) {
                differs.back()["given_by"] = SourceJson(*d.Source);
            }
        }
        summary["differs"] = std::move(differs);
        nlohmann::json none = nlohmann::json::array();
        for (const auto& n : f.NoAnswer) {
            none.push_back(PresentUtf8Text(servers[n.Index]));
        }
        summary["no_answer"] = std::move(none);
        nlohmann::json twice = nlohmann::json::array();
        for (const auto& d : f.Duplicates) {
            twice.push_back({{"server", PresentUtf8Text(servers[d.Index])},
                             {"same_as", PresentUtf8Text(servers[d.First])}});
        }
        summary["duplicates"] = std::move(twice);
        summary["dnssec"] = DnssecJson(f.Dnssec, servers);
        if (f.Validation.Asked) {
            summary["dnssec"]["validation"] = ValidationJson(f, servers);
        }
        summary["insecure"] = f.Insecure;
        if (!f.MailVerdicts.empty()) {
            FTail["mail"] = MailSummaryJson(f, servers);
        }
    }

    // An RRSIG time as an ISO moment.
    static std::string SignatureTime(uint32_t when) {
        // The 32-bit RRSIG time is placed relative to now by SecondsUntil, then formatted.
        const auto now = static_cast<long long>(std::time(nullptr));
        return UtcText(static_cast<std::time_t>(now + SecondsUntil(when, now)), IsoFormat);
    }

    int Finish(const std::string& domain, int status) override {
        // With no streamed entry, the header is written here, so zero servers still give "{",
        // "servers": [, then "]".
        FOut << (FWritten == 0 ? "{" + FBreak + "\"servers\": [" : "") << FBreak << "]";
        FTail["domain"] = domain;
        FTail["type"] = FType;
        // nlohmann's default object keeps its keys sorted, so the tail members follow "servers" in
        // alphabetical order.
        for (auto it = FTail.begin(); it != FTail.end(); ++it) {
            FOut << "," << FBreak << Dump(it.key()) << ": ";
            // The summary is written by hand only once Summary has run; otherwise it is dumped
            // like any member.
            if (it.key() == "summary" && FGroups != nullptr) {
                WriteSummary(it.value());
            } else {
                FOut << Dump(it.value());
            }
        }
        FOut << FBreak << "}\n";
        return EndOutput(status);
    }

private:
    // The zone's facts under --auth: its servers' entries, who disagrees, who is lame.
    void AuthoritativeTail(const TFindings& f) {
        nlohmann::json& auth = FTail["authoritative"];
        auth["zone"] = Utf8(f.Authority.Zone);
        // This copies the entries gathered so far, so an authoritative block written after Summary
        // is not included.
        auth["servers"] = FAuthoritative;
        nlohmann::json disagree = nlohmann::json::array();
        for (const auto& d : f.AuthDisagree) {
            disagree.push_back(
                {{"server", Utf8(d.Server)}, {"differs", JsonDifference(d.Difference, Mail())}});
        }
        auth["disagree"] = std::move(disagree);
        if (f.AuthoritativeReference) {
            auth["reference"] = ReferenceJson(f.AuthReference);
        }
        if (f.AuthoritativeUnusable) {
            auth["problem"] = AuthorityProblem(f);
        }
        // in_sync belongs to the summary, not to the authoritative member.
        FTail["summary"]["in_sync"] = f.InSync;
        nlohmann::json lame = nlohmann::json::array();
        for (const auto& [name, address] : f.Lame) {
            lame.push_back({{"server", Utf8(name)}, {"address", HostText(address)}});
        }
        auth["lame"] = std::move(lame);
        nlohmann::json skipped = nlohmann::json::array();
        for (const auto& s : f.Authority.Skipped) {
            skipped.push_back({{"server", Utf8(s.Name)}, {"address", HostText(s.Address)}});
        }
        auth["skipped"] = std::move(skipped);
        nlohmann::json capped = nlohmann::json::array();
        for (const auto& c : f.Authority.Capped) {
            capped.push_back(
                {{"server", Utf8(c.Name)}, {"addresses", c.Given}, {"asked", c.Asked}});
        }
        auth["capped"] = std::move(capped);
        DelegationJson(f, auth);
    }

    // The parent's NS set and the zone's (null when no referral to the zone was followed), and
    // what differs between them.
    static void DelegationJson(const TFindings& f, nlohmann::json& auth) {
        const TDelegationFacts& d = f.Authority.Delegation;
        const auto names = [&](const std::vector<std::string>& list) {
            nlohmann::json out = nlohmann::json::array();
            for (const std::string& n : list) {
                out.push_back(Utf8(n));
            }
            // Both NS lists are null when no referral was followed, whatever names they hold.
            return d.Known ? out : nlohmann::json(nullptr);
        };
        auth["parent_zone"] = d.Known ? nlohmann::json(Utf8(d.Parent)) : nlohmann::json(nullptr);
        auth["parent_ns"] = names(d.ParentNs);
        auth["child_ns"] = names(d.ChildNs);
        nlohmann::json findings = nlohmann::json::array();
        for (const TDelegationLine& line : DelegationLines(f)) {
            findings.push_back({{"level", "problem"}, {"code", line.Code}, {"text", line.Text}});
        }
        auth["delegation"] = std::move(findings);
    }

    // The authoritative server that still gives a differing answer: no cache's doing.
    static nlohmann::json SourceJson(const TAuthoritativeSource& s) {
        nlohmann::json out = {{"server", Utf8(s.Server)},
                              {"behind", s.Behind},
                              {"zone_own", s.ZoneOwn},
                              {"text", Utf8(SourceText(s))}};
        if (s.HasSerial) {
            out["serial"] = s.Serial;
        }
        return out;
    }

    static nlohmann::json DnssecJson(const TFindings::TDnssec& d, const TCompactStrings& servers) {
        nlohmann::json dnssec = {
            {"signed", d.Signed}, {"validating", d.Validating}, {"answering", d.Answering}};
        nlohmann::json notValidating = nlohmann::json::array();
        for (const uint32_t i : d.NotValidating) {
            notValidating.push_back(PresentUtf8Text(servers[i]));
        }
        dnssec["not_validating"] = std::move(notValidating);
        nlohmann::json bogus = nlohmann::json::array();
        for (const uint32_t i : d.Bogus) {
            bogus.push_back(PresentUtf8Text(servers[i]));
        }
        dnssec["bogus"] = std::move(bogus);
        // Expiry fields exist only when a signature was seen. valid_from depends only on
        // NotYetValid.
        if (d.HasSignature) {
            dnssec["expires"] =
                UtcText(static_cast<std::time_t>(std::time(nullptr) + d.ExpiresInS), IsoFormat);
            dnssec["expires_in_s"] = d.ExpiresInS;
            dnssec["expired"] = d.Expired;
            dnssec["signature"] = SignatureText(d.First);
            dnssec["not_yet_valid"] = d.NotYetValid;
        }
        if (d.NotYetValid) {
            dnssec["valid_from"] =
                UtcText(static_cast<std::time_t>(std::time(nullptr) + d.ValidInS), IsoFormat);
        }
        return dnssec;
    }

    nlohmann::json Entry(const TServerReport& r) const {
        nlohmann::json entry;
        entry["server"] = ServerName(r);
        // Authoritative entries carry no label. Others get one only when LabelOf returns text.
        if (const std::string_view label = r.Authoritative ? "" : LabelOf(r.Index);
            !label.empty()) {
            entry["label"] = std::string(label);
        }
        if (r.Endpoint) {
            entry["address"] = r.Endpoint->Text();
        }
        entry["status"] = StatusName(r.Status);
        if (r.Status == TServerStatus::Rcode) {
            entry["rcode"] = {{"number", r.Rcode}, {"name", RcodeName(r.Rcode)}};
        }
        if (r.NxDomain) {
            entry["nxdomain"] = true;
        }
        if (!r.AliasOf.empty()) {
            entry["alias_of"] = Utf8(r.AliasOf);
        }
        if (r.HasTtl) {
            entry["ttl"] = r.Ttl;
        }
        if (r.HasSerial) {
            entry["serial"] = r.Serial;
        }
        // To the microsecond.
        entry["rtt_ms"] =
            static_cast<double>(static_cast<long long>(r.RoundTripMs * 1000.0)) / 1000.0;
        if (!r.Transport.empty()) {
            entry["transport"] = r.Transport;
            entry["validated"] = r.Validated;
            if (r.AdUnsigned) {
                entry["ad_unsigned"] = true;
            }
        }
        // A channel fault's text takes precedence over the server's own reason.
        if (r.Fault != TChannelFault::None) {
            entry["reason"] = NotTlsText(r.Fault, r.Endpoint);
        } else if (!r.Reason.empty()) {
            entry["reason"] = Utf8(r.Reason);
        }
        if (r.Authoritative && !r.Signatures.empty()) {
            entry["signatures"] = SignaturesJson(r.Signatures);
        }
        if (r.Dnssec.Verdict.Status != TDnssecStatus::None) {
            entry["dnssec"] = ServerDnssecJson(r);
        }
        entry["records"] = r.Mail ? MailHostsJson(r) : TextsJson(r.Texts);
        // TXT and SPF entries also get their strings joined and unquoted, beside the presentation
        // form.
        if (FType == DnsProtocol::TypeTXT || FType == RecordTypeRows::Number("SPF")) {
            entry["text"] = UnquotedJson(r.Texts);
        }
        if (!r.MailAnswers.empty()) {
            entry["mail"] = MailEntry(r);
        }
        return entry;
    }

    static nlohmann::json SignaturesJson(const std::vector<TSignature>& signatures) {
        nlohmann::json sigs = nlohmann::json::array();
        for (const TSignature& sig : signatures) {
            sigs.push_back({{"key_tag", sig.KeyTag},
                            {"algorithm", sig.Algorithm},
                            {"inception", SignatureTime(sig.Inception)},
                            {"expiration", SignatureTime(sig.Expiration)}});
        }
        return sigs;
    }

    // TXT-like records' strings joined, beside their presentation form.
    static nlohmann::json UnquotedJson(const std::vector<std::string>& texts) {
        nlohmann::json out = nlohmann::json::array();
        for (const std::string& t : texts) {
            out.push_back(Utf8(UnquotedText(t)));
        }
        return out;
    }

    static nlohmann::json TextsJson(const std::vector<std::string>& texts) {
        nlohmann::json records = nlohmann::json::array();
        for (const std::string& t : texts) {
            records.push_back(Utf8(t));
        }
        return records;
    }

    // --mail's answers of one server: one member per kind, DKIM and DANE a list by selector
    // and host.
    nlohmann::json MailEntry(const TServerReport& r) const {
        nlohmann::json mail = nlohmann::json::object();
        for (const TMailAnswer& a : r.MailAnswers) {
            nlohmann::json x = {{"status", StatusName(a.Status)}, {"records", TextsJson(a.Texts)}};
            if (a.Kind != TMailKind::Dane) {
                x["text"] = UnquotedJson(a.Texts);
            }
            if (!a.Usable) {
                x["reason"] = Utf8(MailAnswerWhy(a, FTimeoutMs));
            }
            if (a.HasTtl) {
                x["ttl"] = a.Ttl;
            }
            x["validated"] = a.Validated;
            const std::string key = MailKindKey(a.Kind);
            // DKIM and DANE can answer once per selector or host, so their answers collect into an
            // array. Any other kind keeps a single object, and a later answer of that kind
            // replaces the earlier one.
            if (a.Kind == TMailKind::Dkim || a.Kind == TMailKind::Dane) {
                x[a.Kind == TMailKind::Dkim ? "selector" : "host"] = Utf8(a.Label);
                mail[key].push_back(std::move(x));
            } else {
                mail[key] = std::move(x);
            }
        }
        return mail;
    }

    // The summary with its groups written member by member: a group may list a million servers.
    void WriteSummary(const nlohmann::json& summary) {
        // This follows Dump's compact form but joins members with ", ". The groups come from
        // FGroups, not from the placeholder in the summary.
        FOut << "{";
        bool first = true;
        for (auto it = summary.begin(); it != summary.end(); ++it) {
            FOut << (first ? "" : ", ") << Dump(it.key()) << ": ";
            first = false;
            if (it.key() != "groups") {
                FOut << Dump(it.value());
                continue;
            }
            FOut << "[";
            for (size_t g = 0; g < FGroups->Groups.size(); ++g) {
                const auto& group = FGroups->Groups[g];
                FOut << (g == 0 ? "" : ", ") << "{\"servers\": [";
                for (size_t m = 0; m < group.Members.size(); ++m) {
                    FOut << (m == 0 ? "" : ", ")
                         << Dump(PresentUtf8Text((*FServers)[group.Members[m]]));
                }
                // Group members are written one by one, so no JSON array of them is ever built.
                FOut << "], \"records\": " << Dump(JsonRecords(group.Answer, FGroups->Mail)) << "}";
            }
            FOut << "]";
        }
        FOut << "}";
    }

    std::string FBreak;
    size_t FWritten = 0;
    // Authoritative entries already rendered but not yet matched to their block by WriteBlock.
    std::deque<nlohmann::json> FRenderedAuthoritative;
    nlohmann::json FAuthoritative = nlohmann::json::array();
    nlohmann::json FTail = nlohmann::json::object();
    // Set by Summary. While it is null, Finish dumps the summary as a plain value.
    const TFindings* FGroups = nullptr;
    const TCompactStrings* FServers = nullptr;
};

} // namespace

// oneLine and labels go straight to the writer, which starts with no entries written.
std::unique_ptr<TWriter> MakeJsonWriter(uint16_t type, int timeoutMs, std::ostream& out,
                                        std::ostream& err, bool oneLine,
                                        const TServerLabels* labels) {
    return std::make_unique<TJsonWriter>(type, timeoutMs, out, err, oneLine, labels);
}
