/*
 * Writes the comparison summary once all servers have answered. FinishWithSummary takes reports
 * whose first input.Listed entries are the listed servers and whose rest are authoritative
 * servers. It derives each answer once and picks a reference: the authoritative servers' chosen
 * group when there is one, otherwise the listed servers' chosen group. It then writes the
 * agreement count, each differing or silent server and, for mail, host problems, both as text
 * lines and into the writer's JSON document. It returns the result of writer.Finish with the final
 * status.
 */
#include "Summary.h"

#include "ByteStrings.h"
#include "CodePage.h"

#include <ostream>

namespace {

// A non-negative Preference marks a preference and host pair, shown as "10 mx1.shop.test"; a
// negative one marks plain record text.
std::string ShownRecord(const TRecord& r) {
    if (r.Preference >= 0) {
        return std::to_string(r.Preference) + " " + AnsiToUtf8(PresentHostName(r.Text));
    }
    return AnsiToUtf8(PresentRecordText(r.Text));
}

// Preference records become objects with preference and host; other records become plain strings.
nlohmann::json JsonRecords(const std::vector<TRecord>& records) {
    nlohmann::json out = nlohmann::json::array();
    for (const TRecord& r : records) {
        if (r.Preference >= 0) {
            out.push_back(
                {{"preference", r.Preference}, {"host", AnsiToUtf8(PresentHostName(r.Text))}});
        } else {
            out.push_back(AnsiToUtf8(PresentRecordText(r.Text)));
        }
    }
    return out;
}

nlohmann::json JsonDifference(const TDifference& d) {
    nlohmann::json changed = nlohmann::json::array();
    for (const auto& c : d.Changed) {
        changed.push_back({{"host", AnsiToUtf8(PresentHostName(c.Host))},
                           {"reference", c.Reference},
                           {"here", c.Here}});
    }
    return {{"missing", JsonRecords(d.Missing)},
            {"extra", JsonRecords(d.Extra)},
            {"preference", changed},
            {"text", AnsiToUtf8(DescribeDifference(d))}};
}

std::string Named(const TServerReport& r) {
    return r.Authoritative ? r.Server + " (" + AddressHost(r.Address) + ")" : r.Server;
}

} // namespace

int FinishWithSummary(const TOptions& options, std::ostream& err, TReportWriter& writer,
                      const TSummaryInput& input, const std::string& domain) {
    std::vector<TServerReport>& reports = *input.Reports;
    const size_t listed = input.Listed;
    // When options.Auth or options.Hosts is set, the reports are emitted here: authoritative
    // servers first, then the listed ones.
    const bool held = options.Auth || options.Hosts;
    if (held) {
        for (size_t i = listed; i < reports.size(); ++i) {
            writer.Emit(reports[i]);
        }
        for (size_t i = 0; i < listed; ++i) {
            writer.Emit(reports[i]);
        }
    }
    std::vector<TAnswer> answers(reports.size());
    for (size_t i = 0; i < reports.size(); ++i) {
        answers[i] = AnswerOf(reports[i], input.Mail);
    }
    // The returned vector is aligned with from..to, holding null for unusable reports. The group
    // indices GroupAnswers returns are therefore relative to from, and authoritative ones need
    // listed added back.
    auto usableOf = [&](size_t from, size_t to) {
        std::vector<const TAnswer*> out;
        for (size_t i = from; i < to; ++i) {
            out.push_back(reports[i].Usable ? &answers[i] : nullptr);
        }
        return out;
    };

    int status = writer.Status();
    bool disagreement = false;
    nlohmann::json& doc = writer.Document();
    const std::string what = input.Mail ? "mail hosts" : "records";

    // The reference: the authoritative servers' answer, or the listed servers' majority.
    const TAnswer* reference = nullptr;
    bool authoritativeReference = false;
    std::string authDisagree;
    std::string agreeWith = "the same " + what;
    if (input.Auth) {
        doc["authoritative"]["zone"] = input.Zone;
        if (!doc["authoritative"].contains("servers")) {
            doc["authoritative"]["servers"] = nlohmann::json::array();
        }
        const TGrouping auth = GroupAnswers(usableOf(listed, reports.size()));
        // Without an authority or any usable authoritative reply, the reason goes to err, to the
        // text and to the JSON, and the status becomes 1. The reference then falls back to the
        // listed servers' grouping below.
        if (!input.AuthorityFound || auth.Groups.empty()) {
            const std::string why = input.AuthorityFound
                                        ? "no authoritative server gave a usable reply"
                                        : input.AuthorityProblem;
            err << Program << ": no authoritative answer: " << why << '\n';
            writer.Line("No authoritative answer: " + why);
            doc["authoritative"]["problem"] = why;
            status = 1;
        } else {
            // The reference is the first member of the chosen authoritative group. Every member of
            // each other group is compared with it, and the descriptions are joined with " / ".
            reference = &answers[listed + auth.Groups[auth.Reference].front()];
            authoritativeReference = true;
            agreeWith = "the authoritative answer";
            std::string disagree;
            nlohmann::json disagreeJson = nlohmann::json::array();
            for (size_t k = 0; k < auth.Groups.size(); ++k) {
                if (k == auth.Reference) {
                    continue;
                }
                for (const size_t m : auth.Groups[k]) {
                    const TServerReport& r = reports[listed + m];
                    const TDifference d = Compare(*reference, answers[listed + m]);
                    disagree += (disagree.empty() ? "" : " / ") + Named(r) + ": " +
                                AnsiToUtf8(DescribeDifference(d));
                    disagreeJson.push_back({{"server", r.Server}, {"differs", JsonDifference(d)}});
                }
            }
            doc["authoritative"]["disagree"] = disagreeJson;
            if (!disagree.empty()) {
                authDisagree = "Authoritative servers disagree: " + disagree;
                disagreement = true;
            }
        }
    }
    const TGrouping groups = GroupAnswers(usableOf(0, listed));
    if (reference == nullptr && !groups.Groups.empty()) {
        reference = &answers[groups.Groups[groups.Reference].front()];
    }

    size_t agreeing = 0;
    for (size_t i = 0; i < listed; ++i) {
        // Unusable servers count in the total but never agree: 5 listed servers of which 3 match
        // give "Agreement: 3 of 5 servers give the same records".
        if (reports[i].Usable && reference != nullptr && SameAnswer(*reference, answers[i])) {
            ++agreeing;
        }
    }
    const std::string agreement = "Agreement: " + std::to_string(agreeing) + " of " +
                                  std::to_string(listed) + " servers give " + agreeWith;
    writer.Line(agreement);
    if (reference != nullptr) {
        if (reference->empty()) {
            writer.Line(std::string("  (no ") + what + ")");
        }
        for (const TRecord& r : *reference) {
            writer.Line("  " + ShownRecord(r));
        }
        if (input.Mail && IsNullMx(*reference)) {
            writer.Line("The domain accepts no mail (null MX).");
        }
    }
    if (!authDisagree.empty()) {
        writer.Line(authDisagree);
    }
    nlohmann::json& summary = doc["summary"];
    summary["reference"] = authoritativeReference ? "authoritative" : "majority";
    summary["agreement"] = agreeing;
    summary["servers"] = listed;
    summary["answer"] = reference != nullptr ? JsonRecords(*reference) : nlohmann::json(nullptr);
    summary["null_mx"] = reference != nullptr && input.Mail && IsNullMx(*reference);
    summary["groups"] = nlohmann::json::array();
    // Groups come from the listed servers only, so their indices point straight into reports. Each
    // group shows the records of its first member.
    for (const auto& group : groups.Groups) {
        nlohmann::json members = nlohmann::json::array();
        for (const size_t m : group) {
            members.push_back(reports[m].Server);
        }
        summary["groups"].push_back(
            {{"servers", members}, {"records", JsonRecords(answers[group.front()])}});
    }
    summary["no_answer"] = nlohmann::json::array();

    for (size_t i = 0; i < listed; ++i) {
        // The writer may hold fewer server entries than listed, so the index is checked first. On
        // this non-const document, operator[] creates a missing "servers" key as null, whose size
        // is 0.
        nlohmann::json* entry = i < doc["servers"].size() ? &doc["servers"][i] : nullptr;
        if (!reports[i].Usable) {
            writer.Line("No answer: " + reports[i].Server + " (" + reports[i].Why + ")");
            summary["no_answer"].push_back(reports[i].Server);
            if (entry != nullptr) {
                (*entry)["agrees"] = nullptr;
            }
            continue;
        }
        const bool same = reference != nullptr && SameAnswer(*reference, answers[i]);
        if (entry != nullptr) {
            (*entry)["agrees"] = same;
        }
        if (!same && reference != nullptr) {
            const TDifference d = Compare(*reference, answers[i]);
            writer.Line("Differs: " + reports[i].Server + ": " + AnsiToUtf8(DescribeDifference(d)));
            if (entry != nullptr) {
                (*entry)["differs"] = JsonDifference(d);
            }
            disagreement = true;
        }
    }

    if (input.Mail) {
        bool problems = false;
        // Authoritative servers are checked for host problems too. found[k] belongs to the
        // answer's k-th record, and its JSON entry sits at the same index in servers or, shifted
        // by listed, in the authoritative servers.
        for (size_t i = 0; i < reports.size(); ++i) {
            if (!reports[i].Usable) {
                continue;
            }
            const auto found = HostProblems(answers[i], reports[i].Hosts);
            nlohmann::json* entry = nullptr;
            if (i < listed && i < doc["servers"].size()) {
                entry = &doc["servers"][i];
            } else if (i >= listed && i - listed < doc["authoritative"]["servers"].size()) {
                entry = &doc["authoritative"]["servers"][i - listed];
            }
            for (size_t k = 0; k < found.size(); ++k) {
                for (const std::string& p : found[k]) {
                    writer.Line("Problem: " + Named(reports[i]) + ": " +
                                AnsiToUtf8(PresentHostName(answers[i][k].Text)) + ": " + p);
                    problems = true;
                }
                if (entry != nullptr && k < (*entry)["records"].size()) {
                    (*entry)["records"][k]["problems"] = found[k];
                }
            }
        }
        disagreement = disagreement || problems;
    }
    // Disagreement or host problems give 3 only when no status was set before. An earlier non-zero
    // status, such as 1 for no authoritative answer, is kept.
    if (status == 0 && disagreement) {
        status = 3;
    }
    return writer.Finish(domain, status);
}
