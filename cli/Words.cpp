/*
 * Turns the run's values into the sentences a person reads: record lines, server addresses, why a
 * reply was not usable, how an answer differs from the reference, mail host problems, and policy,
 * source and TTL lines. All of it is free functions with no shared state. WhyOf and MailAnswerWhy
 * pick one reason in a fixed order: a TLS fault first, then special cases, then a stored reason,
 * then StatusReason's fixed sentence for the status. Zone and server names go through AnsiToUtf8
 * before they are shown.
 */
#include "Words.h"

#include "CodePage.h"
#include "DnsProtocol.h"
#include "RecordForms.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// Joins the numbers with commas and no spaces: {10, 20} gives "10,20", and an empty vector gives
// an empty string.
std::string Preferences(const std::vector<uint16_t>& values) {
    std::string out;
    for (const uint16_t v : values) {
        out += (out.empty() ? "" : ",") + std::to_string(v);
    }
    return out;
}

// Joins records with ", " after RecordText has put each preference in front. With shortRecords
// each line also goes through ShortRecord. No records gives an empty string.
std::string Listed(const std::vector<TRecord>& records, bool shortRecords = false) {
    std::string out;
    for (const TRecord& r : records) {
        out +=
            (out.empty() ? "" : ", ") + (shortRecords ? ShortRecord(RecordText(r)) : RecordText(r));
    }
    return out;
}

} // namespace

// The preference is printed whenever one is present, even 0: preference 10 with text "mx.example"
// gives "10 mx.example".
std::string RecordText(const TRecord& r) {
    return r.Preference ? std::to_string(*r.Preference) + " " + r.Text : r.Text;
}

std::string HostText(const std::optional<TEndpoint>& endpoint) {
    if (!endpoint) {
        return "no address";
    }
    // Address is read as a sockaddr_in or sockaddr_in6, chosen by Family, and only its address
    // part is converted, so the port never appears in the text.
    const void* where = nullptr;
    if (endpoint->Family() == AF_INET) {
        where = &reinterpret_cast<const sockaddr_in*>(&endpoint->Address)->sin_addr;
    } else if (endpoint->Family() == AF_INET6) {
        where = &reinterpret_cast<const sockaddr_in6*>(&endpoint->Address)->sin6_addr;
    } else {
        // Any family other than IPv4 or IPv6 is shown as "?".
        return "?";
    }
    // INET6_ADDRSTRLEN holds the longest IPv6 text, so the buffer fits either family.
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(endpoint->Family(), where, text, sizeof text);
    return text;
}

std::string AuthoritativeName(const std::string& name, const std::optional<TEndpoint>& endpoint) {
    return AnsiToUtf8(name) + " (" + HostText(endpoint) + ")";
}

// Only an authoritative server's name is converted. A listed server is shown exactly as the user
// wrote it.
std::string ServerName(const TServerReport& report) {
    return report.Authoritative ? AnsiToUtf8(report.Server) : report.Server;
}

// Ok gives an empty string. rcode is used only for Rcode and timeoutMs only for TimedOut. Error,
// and any value the switch does not name, falls through to the errno text below.
std::string StatusReason(TServerStatus status, int rcode, int timeoutMs, int error) {
    switch (status) {
    case TServerStatus::Ok:
        return {};
    case TServerStatus::Rcode:
        return "the server answered RCODE " + std::to_string(rcode) + " " + RcodeName(rcode);
    case TServerStatus::Short:
        return "the reply was too short";
    case TServerStatus::Unresolved:
        return "the server name does not resolve";
    case TServerStatus::TimedOut:
        return "no reply within " + std::to_string(timeoutMs) + " ms";
    case TServerStatus::Truncated:
        return "the answer was truncated and could not be had over TCP; showing the part that came";
    case TServerStatus::Malformed:
        return "the reply does not answer the question asked";
    case TServerStatus::NoPort:
        return "the service database gives no port for \"domain\"";
    case TServerStatus::Refused:
        return "connection refused";
    case TServerStatus::Lame:
        // No zone is known here, so the sentence says "the zone". WhyOf supplies the report's own
        // zone instead.
        return "it " + NotAuthoritativeFor("the zone");
    case TServerStatus::Tls:
        return "the TLS handshake failed";
    case TServerStatus::Http:
        return "the HTTPS exchange failed";
    case TServerStatus::Bogus:
        return "DNSSEC validation failed at this server";
    case TServerStatus::Error:
        break;
    }
    // error 0 means there was no errno to report, which reads as the socket never having been
    // made.
    if (error != 0) {
        return std::string("the exchange failed: ") + std::strerror(error);
    }
    return "no socket could be made";
}

std::string NotAuthoritativeFor(const std::string& zone) {
    return "does not answer for " + AnsiToUtf8(zone) + " with authority";
}

// Any fault other than Closed gets the "not TLS" wording. Both callers call this only when Fault
// is not None.
std::string NotTlsText(TChannelFault fault, const std::optional<TEndpoint>& at) {
    return "the server" + (at ? " at " + at->Text() : std::string()) + " does not speak TLS: " +
           (fault == TChannelFault::Closed ? "it closed the connection"
                                           : "it sent something that is not TLS");
}

// The order matters. A TLS fault overrides every status. An unresolved authoritative server and a
// connection refused over TCP get their own sentences. A stored Reason wins next, except for
// Bogus. A lame server names the report's zone. Anything else gets StatusReason's default.
std::string WhyOf(const TServerReport& report, int timeoutMs) {
    if (report.Fault != TChannelFault::None) {
        return NotTlsText(report.Fault, report.Endpoint);
    }
    if (report.Authoritative && report.Status == TServerStatus::Unresolved) {
        return "the authoritative server has no address";
    }
    if (report.Status == TServerStatus::Refused && report.Transport == "tcp") {
        return "connection refused over TCP";
    }
    // A Bogus report's stored Reason is passed over, so it always reads as the fixed DNSSEC
    // sentence.
    if (!report.Reason.empty() && report.Status != TServerStatus::Bogus) {
        return report.Reason;
    }
    if (report.Status == TServerStatus::Lame) {
        return "it " + NotAuthoritativeFor(report.Zone);
    }
    return StatusReason(report.Status, report.Rcode, timeoutMs, report.Error);
}

// Follows WhyOf's order without the address, unresolved and TCP cases. No endpoint is passed, so
// the TLS text says just "the server", and a lame answer is not tied to a zone.
std::string MailAnswerWhy(const TMailAnswer& answer, int timeoutMs) {
    if (answer.Fault != TChannelFault::None) {
        return NotTlsText(answer.Fault, std::nullopt);
    }
    if (!answer.Reason.empty() && answer.Status != TServerStatus::Bogus) {
        return answer.Reason;
    }
    if (answer.Status == TServerStatus::Lame) {
        return "not with authority";
    }
    return StatusReason(answer.Status, answer.Rcode, timeoutMs, answer.Error);
}

// With Missing {10 a.example}, Extra {5 b.example} and c.example at preference 20 against 10, the
// result is "missing 10 a.example; extra 5 b.example; preference of c.example 20 instead of 10".
// With no differences the result is empty.
std::string DescribeDifference(const TDifference& d, bool shortRecords) {
    // NXDOMAIN here is checked first, so when both sides say NXDOMAIN the text still says the
    // domain does not exist.
    if (d.HereNxDomain) {
        return "says the domain does not exist (NXDOMAIN)";
    }
    // When only the reference says NXDOMAIN, Missing and Changed cannot apply, so only the extra
    // records are listed.
    if (d.ReferenceNxDomain) {
        return d.Extra.empty() ? "says the domain exists, with no records"
                               : "says the domain exists: " + Listed(d.Extra, shortRecords);
    }
    std::vector<std::string> parts;
    if (!d.Missing.empty()) {
        parts.push_back("missing " + Listed(d.Missing, shortRecords));
    }
    if (!d.Extra.empty()) {
        parts.push_back("extra " + Listed(d.Extra, shortRecords));
    }
    for (const auto& c : d.Changed) {
        parts.push_back("preference of " + c.Host + " " + Preferences(c.Here) + " instead of " +
                        Preferences(c.Reference));
    }
    std::string out;
    for (const std::string& p : parts) {
        out += (out.empty() ? "" : "; ") + p;
    }
    return out;
}

std::string AuthorityProblemText(const TAuthorityProblem& problem) {
    using K = TAuthorityProblem::TKind;
    // None gives an empty string. TooDeep uses Steps as the limit. OutOfTime uses both Steps and
    // TimeoutMs: Steps 10 and TimeoutMs 2000 give "took longer than 10 steps of 2000 ms".
    switch (problem.Kind) {
    case K::None:
        break;
    case K::ViaUnresolved:
        return "the server to find them through does not resolve";
    case K::DomainNoName:
        return "the domain is no name";
    case K::NoViaAddress:
        return "no server to find them through has an address";
    case K::TooDeep:
        return "the delegation of " + problem.Name + " is deeper than " +
               std::to_string(problem.Steps) + " steps";
    case K::NsLookupFailed:
        return "the NS lookup of " + problem.Name + " through " + problem.Server +
               " got no usable reply";
    case K::NoZoneWithNs:
        return "no zone above " + problem.Name + " has an NS set";
    case K::NoReferralAddress:
        return "no server of the referral to " + problem.Name + " has an address";
    case K::OutOfTime:
        return "finding the servers of " + problem.Name + " took longer than " +
               std::to_string(problem.Steps) + " steps of " + std::to_string(problem.TimeoutMs) +
               " ms";
    }
    return {};
}

std::string AuthorityProblem(const TFindings& findings) {
    // Found: the NS set was there, and none of its servers answered.
    return findings.Authority.Found ? "no authoritative server gave a usable reply"
                                    : AuthorityProblemText(findings.Authority.Problem);
}

std::string HostProblemText(const THostProblem& problem) {
    // NotLookedUp, and any value the switch does not name, falls to the generic sentence after the
    // switch.
    switch (problem.Kind) {
    case THostProblemKind::NullMxMixed:
        return "a null MX (\".\") mixed with other hosts: the domain says it takes no mail and "
               "names hosts for it";
    case THostProblemKind::Duplicate:
        return "the same host twice";
    case THostProblemKind::AddressLiteral:
        return "an address written as a host name: mail servers look it up as a name and find "
               "nothing";
    case THostProblemKind::Alias:
        return "an alias (CNAME to " + problem.AliasTarget +
               "): a mail host must be the name itself (RFC 2181 10.3, RFC 5321 5.1)";
    case THostProblemKind::NoAddress:
        return "no address: neither an A nor an AAAA record";
    case THostProblemKind::NotLookedUp:
        break;
    }
    return "its addresses could not be looked up";
}

std::string HostProblemLine(const std::string& host, const THostProblem& problem) {
    return host + ": " + HostProblemText(problem);
}

// Copies the verdict's findings, then appends one Problem-level finding for each host problem, in
// HostProblems order, with text "HOST: PROBLEM". The verdict itself is left unchanged.
std::vector<TMailFinding> ShownFindings(const TMailVerdict& verdict) {
    std::vector<TMailFinding> shown = verdict.Findings;
    for (const TProblemAt& p : verdict.HostProblems) {
        shown.push_back({TMailLevel::Problem, HostProblemCode(p.Problem.Kind),
                         HostProblemLine(p.Host, p.Problem)});
    }
    return shown;
}

std::string MailFindingLine(TMailKind kind, const TMailFinding& finding) {
    // Note, and any value the switch does not name, returns the text with no level or kind in
    // front.
    switch (finding.Level) {
    case TMailLevel::Problem:
        return std::string("Problem: ") + MailKindName(kind) + ": " + finding.Text;
    case TMailLevel::Warning:
        return std::string("Warning: ") + MailKindName(kind) + ": " + finding.Text;
    case TMailLevel::Note:
        break;
    }
    return finding.Text;
}

const char* MailLevelName(TMailLevel level) {
    // Note, and any value the switch does not name, reads "note".
    switch (level) {
    case TMailLevel::Problem:
        return "problem";
    case TMailLevel::Warning:
        return "warning";
    case TMailLevel::Note:
        break;
    }
    return "note";
}

std::string SpfTypeHint(uint16_t type, const TFindings& f) {
    // HaveReference must be set, so a run without a reference answer never gets the hint. NXDOMAIN
    // is excluded because then the domain itself is missing, not only the records.
    const bool noRecords = f.HaveReference && f.Reference.empty() && !f.NxDomain;
    if (type != RecordTypeRows::Number("SPF") || !noRecords) {
        return {};
    }
    return "SPF records are published as TXT records (RFC 7208 3.1): ask with -t TXT";
}

std::string PolicyText(const TMailVerdict& v) {
    if (!v.Policy) {
        return {};
    }
    std::string text = "policy fetched over HTTPS: mode " + v.Policy->Mode + ", max_age " +
                       std::to_string(v.Policy->MaxAge);
    // Under mode none senders apply no policy, so what it covers does not matter.
    if (v.Policy->Mode == "none") {
        return text;
    }
    // Covering 2 of 3 hosts gives ", covers 2 of 3 mail hosts". Equal counts, including 0 of 0,
    // give ", covers every mail host".
    return text + (v.PolicyCovers == v.PolicyHosts
                       ? ", covers every mail host"
                       : ", covers " + std::to_string(v.PolicyCovers) + " of " +
                             std::to_string(v.PolicyHosts) + " mail hosts");
}

// Never true for MX. Otherwise it needs a reference answer that is empty, no differing server, and
// a clear majority.
bool NotPublished(const TMailVerdict& v) {
    return v.Kind != TMailKind::Mx && v.HaveReference && v.Reference.empty() && v.Differs.empty() &&
           !v.NoClearMajority;
}

std::string SourceText(const TAuthoritativeSource& source) {
    // Serial 7 with Behind set gives " (serial 7, behind)". Without a serial the suffix is empty.
    const std::string serial = source.HasSerial ? " (serial " + std::to_string(source.Serial) +
                                                      (source.Behind ? ", behind)" : ")")
                                                : std::string();
    // ZoneOwn is checked before Behind, so a zone's own answer that is also behind gets the zone
    // wording, with ", behind" kept in the serial suffix.
    if (source.ZoneOwn) {
        return "the zone's own answer, as " + source.Server + serial +
               " gives it: it will not clear until the zone is changed";
    }
    if (source.Behind) {
        return "the answer " + source.Server + serial + " still gives: it will not clear until " +
               source.Server + " catches up";
    }
    return "the answer " + source.Server + serial +
           " gives: it will not clear until the authoritative servers agree";
}

std::string TtlMarkText(const TTtlMark& mark) {
    std::string ttl = "TTL " + std::to_string(mark.Ttl);
    // None, and any value the switch does not name, gives the bare "TTL n".
    switch (mark.Kind) {
    case TTtlMark::TKind::None:
        break;
    case TTtlMark::TKind::AsServer:
        return ttl + ", as " + mark.Server + " gives it";
    case TTtlMark::TKind::Above:
        return ttl + " above the zone's " + std::to_string(mark.ZoneTtl);
    }
    return ttl;
}

std::string BehindMailText(const std::string& server, const std::string& hosts) {
    return "Mail: senders whose resolvers ask " + server +
           " are sent to its old mail hosts until it catches up: " + hosts;
}
