/*
 * Judges the MTA-STS, TLS-RPT and TLSA records of a mail domain, and the MTA-STS policy file
 * fetched for it. TXT records are first sorted by their leading v= tag, and each record kind then
 * yields problems and warnings as findings. A fetched policy passes transport checks, then
 * ParseMtaStsPolicy, then CheckPolicyCoversHosts, which matches each mail host against the
 * policy's mx patterns; in that chain the first failure ends the check with one finding.
 */
#include "Policies.h"

#include "ByteStrings.h"
#include "Exchange.h"
#include "TagList.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// The records whose first tag is v=VERSION.
std::vector<TTagList> Versioned(const std::vector<std::string>& txt, const char* version,
                                std::vector<std::string>& broken) {
    std::vector<TTagList> out;
    for (const std::string& t : txt) {
        // Only the text before the first semicolon decides whether a record has this version, so a
        // record that starts right but breaks later is reported, not skipped; one whose first tag
        // is not v=VERSION is skipped without a word.
        const size_t semicolon = t.find(';');
        const TTagList first = ParseTagList(t.substr(0, semicolon));
        if (!first.Valid || first.Tags.empty() || first.Tags.front().Name != "v" ||
            first.Tags.front().Value != version) {
            continue;
        }
        TTagList list = ParseTagList(t);
        if (!list.Valid) {
            // A broken record goes only into broken, as the parser's problem text, never into the
            // returned list.
            broken.push_back(list.Problem);
        } else {
            out.push_back(std::move(list));
        }
    }
    return out;
}

} // namespace

std::vector<TMailFinding> CheckMtaStsRecords(const std::vector<std::string>& txt) {
    std::vector<std::string> broken;
    const std::vector<TTagList> records = Versioned(txt, "STSv1", broken);
    std::vector<TMailFinding> findings;
    for (const std::string& b : broken) {
        findings.push_back({TMailLevel::Problem, "mta-sts-syntax", b});
    }
    // Several records make one problem, yet each one's id is still checked below.
    if (records.size() > 1) {
        findings.push_back(
            {TMailLevel::Problem, "mta-sts-syntax",
             std::to_string(records.size()) + " MTA-STS records; senders take none"});
    }
    for (const TTagList& r : records) {
        const auto id = r.Find("id");
        // The id must be 1 to 32 characters that std::isalnum accepts; passing each char as
        // unsigned char keeps bytes above 127 from reaching isalnum as negative values.
        const bool good = id && !id->empty() && id->size() <= 32 &&
                          std::all_of(id->begin(), id->end(),
                                      [](unsigned char c) { return std::isalnum(c) != 0; });
        if (!good) {
            findings.push_back({TMailLevel::Problem, "mta-sts-syntax",
                                id ? "id=" + *id + " is not 1 to 32 letters and digits"
                                   : "the id tag is missing"});
        }
    }
    return findings;
}

TMtaStsPolicy ParseMtaStsPolicy(std::string_view text) {
    TMtaStsPolicy policy;
    bool version = false;
    size_t at = 0;
    // Each pass takes one line. at moves past the newline, or past the end on the last line, which
    // ends the loop, so a final newline adds no empty line.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // CRLF line ends are accepted by dropping the carriage return; blank lines are skipped.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        const size_t colon = line.find(':');
        // A line without a colon ends the parse at once, with Valid false and the checks below not
        // run.
        if (colon == std::string_view::npos) {
            policy.Problem = "a line is no \"key: value\"";
            return policy;
        }
        // The key is compared exactly as written, untrimmed and case-sensitive; only the value
        // loses surrounding spaces and tabs.
        const std::string_view key = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        // A repeated version, mode or max_age keeps its last value; each mx line adds a pattern.
        if (key == "version") {
            version = value == "STSv1";
        } else if (key == "mode") {
            policy.Mode = std::string(value);
        } else if (key == "max_age") {
            long age = -1;
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), age);
            // The whole value must be a number: "86400" gives 86400, while "86400s" or more than
            // ten characters give -1. A negative number parses as itself, and like -1 it fails the
            // range check below.
            if (ec != std::errc() || p != value.data() + value.size() || value.size() > 10) {
                age = -1;
            }
            policy.MaxAge = age;
        } else if (key == "mx") {
            policy.Mx.emplace_back(value);
        }
        // Other keys are ignored, as RFC 8461 3.2 says.
    }
    // The checks run in this order and only the first failure is kept; an mx line is required
    // unless the mode is none.
    if (!version) {
        policy.Problem = "no \"version: STSv1\" line";
    } else if (policy.Mode != "enforce" && policy.Mode != "testing" && policy.Mode != "none") {
        policy.Problem = "mode is not enforce, testing or none";
    } else if (policy.MaxAge < 0 || policy.MaxAge > 31557600) {
        policy.Problem = "max_age is not 0 to 31557600 seconds";
    } else if (policy.Mx.empty() && policy.Mode != "none") {
        policy.Problem = "no mx line";
    } else {
        policy.Valid = true;
    }
    return policy;
}

bool MatchesMxPattern(std::string_view host, std::string_view pattern) {
    const std::string h = ComparableName(host);
    const std::string p = ComparableName(pattern);
    // Both sides lose letter case and a final dot first. "*.example.org" gives the suffix
    // ".example.org": "mx1.example.org" matches because its first dot starts the suffix;
    // "a.mx.example.org" has an earlier dot and "example.org" is too short, so neither matches.
    if (p.rfind("*.", 0) == 0) {
        const std::string suffix = p.substr(1); // ".example.org"
        // The wildcard stands for exactly one label.
        return h.size() > suffix.size() &&
               h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0 &&
               h.find('.') == h.size() - suffix.size();
    }
    // An empty host matches nothing, not even an empty pattern.
    return !h.empty() && h == p;
}

std::vector<TMailFinding> CheckPolicyCoversHosts(const TMtaStsPolicy& policy,
                                                 const std::vector<std::string>& hosts) {
    std::vector<TMailFinding> findings;
    // In CheckFetchedPolicy an invalid policy is reported before this point; mode none makes no
    // demand on the hosts.
    if (!policy.Valid || policy.Mode == "none") {
        return findings;
    }
    for (const std::string& host : hosts) {
        const bool covered =
            std::any_of(policy.Mx.begin(), policy.Mx.end(),
                        [&](const std::string& p) { return MatchesMxPattern(host, p); });
        if (!covered) {
            // Only enforce makes an uncovered host a problem; testing, the one other mode a valid
            // policy can reach here with, makes it a warning.
            const bool enforce = policy.Mode == "enforce";
            findings.push_back(
                {enforce ? TMailLevel::Problem : TMailLevel::Warning, "mta-sts-mx",
                 host + " matches no mx of the policy" +
                     (enforce ? ": senders will not deliver to it" : " (mode testing)")});
        }
    }
    return findings;
}

std::vector<TMailFinding> CheckTlsRptRecords(const std::vector<std::string>& txt, bool mtaSts) {
    std::vector<std::string> broken;
    const std::vector<TTagList> records = Versioned(txt, "TLSRPTv1", broken);
    std::vector<TMailFinding> findings;
    for (const std::string& b : broken) {
        findings.push_back({TMailLevel::Problem, "tls-rpt-syntax", b});
    }
    // Having no TLS-RPT record is a finding only beside MTA-STS; when there are only broken
    // records, their problems stand alone and no tls-rpt-missing warning is added.
    if (records.empty() && broken.empty()) {
        if (mtaSts) {
            findings.push_back({TMailLevel::Warning, "tls-rpt-missing",
                                "MTA-STS without TLS-RPT: failures to deliver are never reported"});
        }
        return findings;
    }
    if (records.size() > 1) {
        findings.push_back({TMailLevel::Problem, "tls-rpt-syntax",
                            std::to_string(records.size()) + " TLS-RPT records"});
    }
    for (const TTagList& r : records) {
        const auto rua = r.Find("rua");
        bool good = rua && !rua->empty();
        for (size_t at = 0; good && at <= rua->size();) {
            const size_t comma = std::min(rua->find(',', at), rua->size());
            std::string_view uri = std::string_view(*rua).substr(at, comma - at);
            while (!uri.empty() && uri.front() == ' ') {
                uri.remove_prefix(1);
            }
            good = (uri.size() > 7 && AsciiSameText(uri.substr(0, 7), "mailto:")) ||
                   (uri.size() > 8 && AsciiSameText(uri.substr(0, 8), "https://"));
            at = comma + 1;
        }
        if (!good) {
            findings.push_back({TMailLevel::Problem, "tls-rpt-syntax",
                                rua ? "rua=" + *rua + " is not a list of mailto: or https: URIs"
                                    : "the rua tag is missing"});
        }
    }
    return findings;
}

std::vector<TMailFinding>
CheckTlsaRecords(const std::string& host, const std::vector<TTlsaRecord>& records, bool validated) {
    std::vector<TMailFinding> findings;
    for (const TTlsaRecord& r : records) {
        std::string problem;
        // Only the first bad field of a record is named, checked from usage through selector and
        // matching type to the data.
        if (r.Usage > 3) {
            problem = "usage " + std::to_string(r.Usage) + " is none of 0-3";
        } else if (r.Selector > 1) {
            problem = "selector " + std::to_string(r.Selector) + " is none of 0-1";
        } else if (r.MatchingType > 2) {
            problem = "matching type " + std::to_string(r.MatchingType) + " is none of 0-2";
        } else if ((r.MatchingType == 1 && r.Data.size() != 32) ||
                   (r.MatchingType == 2 && r.Data.size() != 64)) {
            problem = "a digest of " + std::to_string(r.Data.size()) + " bytes for matching type " +
                      std::to_string(r.MatchingType);
        } else if (r.Data.empty()) {
            problem = "no certificate association data";
        }
        if (!problem.empty()) {
            findings.push_back({TMailLevel::Problem, "dane-syntax", host + ": " + problem});
        }
    }
    // One dane-unsigned per host, whatever the number of records, and only when there are records.
    if (!records.empty() && !validated) {
        findings.push_back({TMailLevel::Problem, "dane-unsigned",
                            host + ": TLSA records that no server validated; senders ignore "
                                   "DANE without DNSSEC"});
    }
    return findings;
}

TMailFinding PolicyProblem(const std::string& url, const std::string& why) {
    return {TMailLevel::Problem, "mta-sts-policy", "the policy " + url + " cannot be had: " + why};
}

namespace {

std::string FailureText(const TPolicyFetch& fetch) {
    using F = TPolicyFetch::TFailure;
    // None and Other have no fixed wording and fall back to Reason.
    switch (fetch.Failure) {
    case F::NoUrlHost:
        return "the domain is no host name for a URL";
    case F::NoResolver:
        return "no listed server answered to look up " + fetch.Host;
    case F::NoAddress:
        return fetch.Host + " has no address";
    case F::Refused:
        return "the connection to " + fetch.Address + " was refused";
    case F::Tls:
        return "the certificate or TLS failed: " + fetch.Reason;
    case F::TimedOut:
        return "no response within " + std::to_string(fetch.TimeoutMs) + " ms";
    case F::None:
    case F::Other:
        break;
    }
    return fetch.Reason;
}

// The policy's media type, without parameters, is text/plain (RFC 8461 3.2).
bool IsTextPlain(const std::string& contentType) {
    return AsciiSameText(MediaTypeOf(contentType), "text/plain");
}

} // namespace

std::vector<TMailFinding> CheckFetchedPolicy(const TPolicyFetch& fetch,
                                             const std::vector<std::string>& hosts) {
    const std::string& url = fetch.Url;
    // The checks go from transport to content, each failure returning its single finding: no
    // response, over 64 KiB, a redirect, another status than 200, a wrong media type, a policy
    // that does not parse.
    if (!fetch.Responded) {
        return {PolicyProblem(url, FailureText(fetch))};
    }
    if (fetch.TooLong) {
        return {PolicyProblem(url, "it is longer than 64 KiB")};
    }
    // Redirects are tested before the general status check so that their text can say senders do
    // not follow them.
    if (fetch.Status >= 300 && fetch.Status < 400) {
        return {PolicyProblem(url, "HTTP status " + std::to_string(fetch.Status) +
                                       ": a redirect, which senders do not follow")};
    }
    if (fetch.Status != 200) {
        return {PolicyProblem(url, "HTTP status " + std::to_string(fetch.Status))};
    }
    if (!IsTextPlain(fetch.ContentType)) {
        return {PolicyProblem(url,
                              "the content type is \"" + fetch.ContentType + "\", not text/plain")};
    }
    const TMtaStsPolicy policy = ParseMtaStsPolicy(fetch.Body);
    if (!policy.Valid) {
        // A parse failure gets its own wording without "cannot be had", because the policy was in
        // fact fetched.
        return {
            {TMailLevel::Problem, "mta-sts-policy", "the policy " + url + ": " + policy.Problem}};
    }
    // Reached only for a valid policy, whose mx patterns are then matched against every host
    // passed in.
    return CheckPolicyCoversHosts(policy, hosts);
}
