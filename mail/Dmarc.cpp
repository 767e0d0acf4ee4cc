/*
 * Picks the DMARC records out of a name's TXT records and judges the one that must remain. A
 * record counts when its first tag is v=DMARC1. Having no such record or more than one ends the
 * check with one problem, as does a record that fails the full parse, a missing p or a bad p.
 * After that, bad sp or np values, weak dispositions and pct are reported together.
 */
#include "Dmarc.h"

#include "TagList.h"

#include <charconv>

namespace {

bool IsDisposition(const std::string& value) {
    return value == "none" || value == "quarantine" || value == "reject";
}

} // namespace

bool IsDmarcRecord(const std::string& text) {
    const TTagList list = ParseTagList(text);
    // The version tag comes first; a record that is no tag-list still counts when it starts
    // so, and is then a syntax error rather than no record at all.
    if (list.Valid) {
        return !list.Tags.empty() && list.Tags.front().Name == "v" &&
               list.Tags.front().Value == "DMARC1";
    }
    // Only the part before the first semicolon is parsed, so a record that starts with v=DMARC1
    // and breaks later still counts; without a semicolon the whole text is parsed again, fails as
    // before, and the text is no record.
    const size_t semicolon = text.find(';');
    const TTagList first = ParseTagList(text.substr(0, semicolon));
    return first.Valid && !first.Tags.empty() && first.Tags.front().Name == "v" &&
           first.Tags.front().Value == "DMARC1";
}

std::vector<TMailFinding> CheckDmarcRecords(const std::vector<std::string>& txt) {
    std::vector<TMailFinding> findings;
    std::vector<const std::string*> dmarc;
    for (const std::string& t : txt) {
        if (IsDmarcRecord(t)) {
            dmarc.push_back(&t);
        }
    }
    if (dmarc.empty()) {
        // Only the first TXT record is quoted, however many there are.
        findings.push_back({TMailLevel::Problem, "dmarc-none",
                            txt.empty() ? "no DMARC record"
                                        : "no DMARC record: the TXT record found does not start "
                                          "with v=DMARC1 (\"" +
                                              txt.front() + "\")"});
        return findings;
    }
    if (dmarc.size() > 1) {
        findings.push_back({TMailLevel::Problem, "dmarc-multiple",
                            std::to_string(dmarc.size()) +
                                " DMARC records; receivers apply none (RFC 7489 6.6.3)"});
        return findings;
    }
    // A record admitted on its first segment alone fails here, and the parser's problem text
    // becomes the finding.
    const TTagList list = ParseTagList(*dmarc.front());
    if (!list.Valid) {
        findings.push_back({TMailLevel::Problem, "dmarc-syntax", list.Problem});
        return findings;
    }
    const auto p = list.Find("p");
    if (!p) {
        findings.push_back({TMailLevel::Problem, "dmarc-syntax", "the p tag is missing"});
        return findings;
    }
    if (!IsDisposition(*p)) {
        findings.push_back({TMailLevel::Problem, "dmarc-syntax",
                            "p=" + *p + " is not none, quarantine or reject"});
        return findings;
    }
    // Bad sp or np values are reported but do not stop the checks below.
    for (const char* tag : {"sp", "np"}) {
        const auto value = list.Find(tag);
        if (value && !IsDisposition(*value)) {
            findings.push_back(
                {TMailLevel::Problem, "dmarc-syntax",
                 std::string(tag) + "=" + *value + " is not none, quarantine or reject"});
        }
    }
    // Under p=none only this one warning is given; sp=none and np=none are warned about only under
    // quarantine or reject.
    if (*p == "none") {
        findings.push_back({TMailLevel::Warning, "dmarc-p-none",
                            "p=none: failing mail is only reported, never held back"});
    } else {
        for (const char* tag : {"sp", "np"}) {
            if (list.Find(tag) == std::optional<std::string>("none")) {
                findings.push_back({TMailLevel::Warning, "dmarc-p-none",
                                    std::string(tag) + "=none under p=" + *p +
                                        ": subdomains' failing mail is not held back"});
            }
        }
    }
    if (const auto pct = list.Find("pct")) {
        int value = -1;
        // from_chars must consume the whole value: "50" gives a warning, "100" gives no finding,
        // and "50%", "+50", "abc" or "150" are problems.
        const auto [end, ec] = std::from_chars(pct->data(), pct->data() + pct->size(), value);
        if (ec != std::errc() || end != pct->data() + pct->size() || value < 0 || value > 100) {
            findings.push_back(
                {TMailLevel::Problem, "dmarc-syntax", "pct=" + *pct + " is not 0 to 100"});
        } else if (value < 100) {
            findings.push_back(
                {TMailLevel::Warning, "dmarc-pct",
                 "pct=" + *pct + ": the policy is applied to " + *pct + " % of failing mail only"});
        }
    }
    return findings;
}
