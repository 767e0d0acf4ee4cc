/*
 * Builds the JSON for --mail. This covers each server's mail hosts with what their lookups found,
 * every mail kind's verdict across servers, and the authoritative server a reference came from.
 * Verdicts name servers by index into the compact server list passed in, and those indices are
 * turned into names here. Shown text passes through AnsiToUtf8 or PresentUtf8Text before it goes
 * into the JSON.
 */
#include "JsonParts.h"

#include "ByteStrings.h"
#include "CodePage.h"
#include "JsonSmtp.h"
#include "MailProbe.h"
#include "Writers.h"

#include <algorithm>

// The serial is null, not 0, when the reference had none, so a real zero serial stays distinct.
nlohmann::json ReferenceJson(const TAuthReference& r) {
    return {{"server", AnsiToUtf8(r.Server)},
            {"address", HostText(r.Endpoint)},
            {"serial", r.HasSerial ? nlohmann::json(r.Serial) : nlohmann::json(nullptr)}};
}

// Each mail host with its addresses, its alias and its problems where they were looked up.
nlohmann::json MailHostsJson(const TServerReport& r) {
    nlohmann::json records = nlohmann::json::array();
    // Problems and lookups are indexed like Hosts but may be shorter, hence the bounds checks
    // below.
    const auto problems = HostProblemsOf(r);
    for (size_t i = 0; i < r.Hosts.size(); ++i) {
        nlohmann::json record = {{"preference", r.Hosts[i].Preference},
                                 {"host", AnsiToUtf8(r.Hosts[i].Host)}};
        // Addresses and alias appear only for a host that was looked up. An unasked host has no
        // "addresses" key at all, unlike an asked one with an empty list.
        if (i < r.Lookups.size() && r.Lookups[i].Asked) {
            record["addresses"] = r.Lookups[i].Addresses;
            if (!r.Lookups[i].AliasTarget.empty()) {
                record["alias_of"] = AnsiToUtf8(r.Lookups[i].AliasTarget);
            }
        }
        if (i < problems.size() && !problems[i].empty()) {
            nlohmann::json texts = nlohmann::json::array();
            for (const THostProblem& p : problems[i]) {
                texts.push_back(AnsiToUtf8(HostProblemText(p)));
            }
            record["problems"] = std::move(texts);
        }
        records.push_back(std::move(record));
    }
    return records;
}

// --mail's verdicts: every kind, those not asked (a domain without mail has no MTA-STS,
// no selector was given) with asked false.
nlohmann::json MailSummaryJson(const TFindings& f, const TCompactStrings& servers) {
    nlohmann::json out = nlohmann::json::object();
    // Every kind gets a member each run. A kind missing from MailVerdicts is written with asked
    // false, agree true and empty lists.
    for (const TMailKind kind : EveryMailKind()) {
        const auto v = std::find_if(f.MailVerdicts.begin(), f.MailVerdicts.end(),
                                    [&](const TMailVerdict& m) { return m.Kind == kind; });
        const bool asked = v != f.MailVerdicts.end();
        nlohmann::json reference = nlohmann::json::array();
        nlohmann::json differs = nlohmann::json::array();
        nlohmann::json differences = nlohmann::json::array();
        nlohmann::json none = nlohmann::json::array();
        nlohmann::json findings = nlohmann::json::array();
        if (asked) {
            for (const std::string& t : v->Reference) {
                reference.push_back(AnsiToUtf8(t));
            }
            for (const auto& d : v->Differs) {
                // Differs and NoAnswer hold indices into servers, so the caller must pass the list
                // the verdicts were built against.
                const std::string server = PresentUtf8Text(servers[d.Index]);
                differs.push_back(server);
                differences.push_back({{"server", server},
                                       {"text", AnsiToUtf8(DescribeDifference(d.Difference))},
                                       {"ttl", d.Ttl}});
                if (d.MatchesLive) {
                    differences.back()["matches_live"] = *d.MatchesLive;
                }
            }
            for (const uint32_t i : v->NoAnswer) {
                none.push_back(PresentUtf8Text(servers[i]));
            }
            for (const TMailFinding& m : ShownFindings(*v)) {
                findings.push_back({{"level", MailLevelName(m.Level)},
                                    {"code", m.Code},
                                    {"text", AnsiToUtf8(m.Text)}});
            }
        }
        // Because "!asked" is tested first, v is never dereferenced when the search ended at
        // end().
        nlohmann::json kindJson = {{"asked", asked},
                                   {"agree", !asked || v->Agree},
                                   {"reference", std::move(reference)},
                                   {"differs", std::move(differs)},
                                   {"differences", std::move(differences)},
                                   {"no_answer", std::move(none)},
                                   {"findings", std::move(findings)}};
        if (asked) {
            // Precedence: an --expect reference comes before an authoritative one, which comes
            // before a majority. The value is null when no reference was formed.
            kindJson["reference_from"] = v->ExpectedReference        ? "expected"
                                         : v->AuthoritativeReference ? "authoritative"
                                         : v->HaveReference          ? "majority"
                                                                     : nlohmann::json(nullptr);
            // This is null without a reference. With one, it is false when the agreed answer holds
            // no records, so an agreed absence is visible.
            kindJson["published"] =
                v->HaveReference ? nlohmann::json(!v->Reference.empty()) : nlohmann::json(nullptr);
            if (v->Policy) {
                kindJson["policy"] = {{"mode", v->Policy->Mode}, {"max_age", v->Policy->MaxAge},
                                      {"mx", v->Policy->Mx},     {"covers", v->PolicyCovers},
                                      {"hosts", v->PolicyHosts}, {"text", PolicyText(*v)}};
            }
            kindJson["stale_for_s"] = v->StaleForS;
            nlohmann::json disagree = nlohmann::json::array();
            for (const TAuthDifference& d : v->AuthDisagree) {
                disagree.push_back({{"server", AnsiToUtf8(d.Server)},
                                    {"text", AnsiToUtf8(DescribeDifference(d.Difference))}});
            }
            kindJson["authoritative_disagree"] = std::move(disagree);
            kindJson["authoritative_reference"] = v->AuthoritativeReference
                                                      ? ReferenceJson(v->AuthReference)
                                                      : nlohmann::json(nullptr);
            kindJson["agreeing"] = v->Agreeing;
            kindJson["answering"] = v->Answering;
        }
        out[MailKindKey(kind)] = std::move(kindJson);
    }
    // The SMTP results get their own member after the kinds, built from the same server list.
    out["smtp"] = SmtpJson(f.Smtp, servers);
    return out;
}
