/*
 * Renders SMTP and DANE verdicts as English text. SmtpTextLines walks a TSmtpVerdict host by host.
 * For each host it adds SmtpHostLine, which joins one AddressText summary per address. For each
 * finding it adds SmtpFindingLine, which puts a level and area prefix before SmtpFindingText's
 * sentence. SmtpFindingText picks its sentence builder by the finding's Code string. Host names
 * arrive in the code page and peer text arrives raw, so both pass through helpers that convert
 * them to UTF-8, peer words after presentation form.
 */
#include "SmtpWords.h"

#include "ByteStrings.h"
#include "CodePage.h"
#include "Times.h"
#include "Writers.h"

#include <cstdio>

namespace {

// The separator goes before each item once the output is non-empty, so {"a","b","c"} gives "a, b,
// c".
std::string Joined(const std::vector<std::string>& items, const char* separator = ", ") {
    std::string out;
    for (const std::string& s : items) {
        out += (out.empty() ? "" : separator) + s;
    }
    return out;
}

std::string Shown(const std::string& peerWords) {
    return AnsiToUtf8(PresentRecordText(peerWords));
}

// Hosts come as shown in the code page; the sentences are UTF-8, as the servers' names are.
std::string HostOf(const TSmtpFinding& f) {
    return AnsiToUtf8(f.Host);
}

// An empty list reads as "no name".
std::string ShownNames(const std::vector<std::string>& names) {
    std::vector<std::string> shown;
    for (const std::string& n : names) {
        shown.push_back(Shown(n));
    }
    return shown.empty() ? "no name" : Joined(shown);
}

std::string Records(const std::vector<TSmtpTlsa>& records) {
    std::vector<std::string> texts;
    for (const TSmtpTlsa& r : records) {
        texts.push_back(TlsaText(r));
    }
    return Joined(texts);
}

// "HOST at 192.0.2.25" or "HOST at 192.0.2.25 and 2001:db8::25".
std::string At(const TSmtpFinding& f) {
    return f.Addresses.empty() ? HostOf(f) : HostOf(f) + " at " + Joined(f.Addresses, " and ");
}

// Enforce takes precedence over Testing; a policy in neither mode adds nothing.
std::string PolicyClause(const TSmtpFinding& f) {
    if (f.Enforce) {
        return "; senders that apply the MTA-STS policy will not deliver to " + HostOf(f);
    }
    return f.Testing ? " (the MTA-STS policy is in testing mode: senders only report it)" : "";
}

// A zero TTL adds nothing. Otherwise the shown expiry is now plus ttl, so ttl 300 shows the clock
// time five minutes after now.
std::string Cached(uint32_t ttl, std::time_t now) {
    return ttl == 0 ? std::string()
                    : ", cached for up to " + Duration(ttl) + " more (until " +
                          ClockText(now + static_cast<std::time_t>(ttl), now) + ")";
}

// Gives "550" alone, or "550" followed by a space and the shown text.
std::string ReplyText(int code, const std::string& text) {
    return std::to_string(code) + (text.empty() ? "" : " " + Shown(text));
}

// An empty Host means no mail host answered at all. Otherwise the reason is chosen in this order:
// a timeout, then a close with no Reason, then Reason itself. AfterGreeting picks the first or
// second phrase of each pair. With no addresses the whole host is unreachable; otherwise only the
// addresses listed by At are.
std::string Unreachable(const TSmtpFinding& f) {
    if (f.Host.empty()) {
        return "no mail host answered on port 25 within the time limit (outbound port 25 may be "
               "blocked on this network; --no-smtp skips this)";
    }
    const char* const silent[2] = {"no greeting within the time limit",
                                   "no reply to EHLO within the time limit"};
    const char* const closed[2] = {"the connection was closed before the greeting",
                                   "the connection was closed after the greeting"};
    const std::string why = f.TimedOut         ? silent[f.AfterGreeting ? 1 : 0]
                            : f.Reason.empty() ? closed[f.AfterGreeting ? 1 : 0]
                                               : Shown(f.Reason);
    if (f.Addresses.empty()) {
        return HostOf(f) + " cannot be reached on any of its addresses (" + why +
               "): mail to it is deferred";
    }
    return At(f) + " cannot be reached (" + why + "); senders try its other addresses";
}

std::string NoStartTls(const TSmtpFinding& f) {
    std::string text;
    // The cases are tried in order: a reply code to STARTTLS, a stalled handshake, a handshake
    // failure reason, and finally no STARTTLS offered. Only a Problem-level finding adds the
    // consequence: MTA-STS when Enforce is set, DANE otherwise.
    if (f.ReplyCode != 0) {
        text = At(f) + " answers STARTTLS with " + ReplyText(f.ReplyCode, f.Reason);
    } else if (f.TimedOut) {
        text = At(f) + ": the TLS handshake after STARTTLS stalled";
    } else if (!f.Reason.empty()) {
        text = At(f) + ": the TLS handshake after STARTTLS failed: " + Shown(f.Reason);
    } else {
        text = At(f) + " does not offer STARTTLS: mail to it goes in plain text";
    }
    if (f.Level == TMailLevel::Problem) {
        text += f.Enforce
                    ? "; senders that apply the MTA-STS policy will not deliver to " + HostOf(f)
                    : "; DANE senders will defer mail to it";
    }
    return text;
}

std::string Untrusted(const TSmtpFinding& f) {
    std::string text = "the certificate of " + At(f);
    // Expired and NotYetValid both print Date. A certificate that is none of expired, premature or
    // from an unknown CA falls back to its Reason text.
    if (f.Expired) {
        text += " expired on " + DayText(f.Date);
    } else if (f.NotYetValid) {
        text += " is not valid before " + DayText(f.Date);
    } else if (f.UnknownCa) {
        text += " does not chain to a trusted CA";
    } else {
        text += " is not trusted: " + Shown(f.Reason);
    }
    return text + PolicyClause(f);
}

} // namespace

std::string DayText(int64_t when) {
    return UtcText(static_cast<std::time_t>(when), "%Y-%m-%d");
}

std::string IsoText(int64_t when) {
    return UtcText(static_cast<std::time_t>(when), "%Y-%m-%dT%H:%M:%SZ");
}

std::string TlsVersionText(const std::string& version) {
    // Only a "TLS" prefix followed by more text gets a space: "TLS1.2" becomes "TLS 1.2", while
    // "TLS" and "SSLv3" stay as given.
    return version.rfind("TLS", 0) == 0 && version.size() > 3 ? "TLS " + version.substr(3)
                                                              : version;
}

std::string TlsaText(const TSmtpTlsa& r) {
    std::string hex;
    // Each byte is cast to unsigned char so that bytes of 0x80 and above print as two upper-case
    // digits. Usage 2, Selector 0, Matching 1 and bytes FF 01 give "2 0 1 FF01".
    for (const char c : r.Data) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(c));
        hex += two;
    }
    return std::to_string(r.Usage) + " " + std::to_string(r.Selector) + " " +
           std::to_string(r.Matching) + " " + hex;
}

// The finding's Code selects the sentence, and an unknown code is returned as the text itself.
// server maps the finding's Server index to a listed server's name, and now anchors the cache
// expiry times.
std::string SmtpFindingText(const TSmtpFinding& f, const TServerNamer& server, std::time_t now) {
    const std::string& c = f.Code;
    if (c == "smtp-unreachable") {
        return Unreachable(f);
    }
    if (c == "smtp-refused") {
        // OverLimits wins over the reply code, whose text is then not shown.
        return At(f) + (f.OverLimits
                            ? " sent a reply over the SMTP limits (a line over 512 bytes "
                              "or more than 100 lines)"
                            : " refuses the conversation: " + ReplyText(f.ReplyCode, f.Reason));
    }
    if (c == "smtp-no-starttls") {
        return NoStartTls(f);
    }
    if (c == "smtp-tls-old") {
        return At(f) + " settles on " + TlsVersionText(f.Reason) +
               ", which RFC 8996 retires: senders that require TLS 1.2 will not deliver";
    }
    if (c == "smtp-cert-name") {
        return At(f) + " presents a certificate for " + ShownNames(f.Names) + ", not for " +
               HostOf(f) + PolicyClause(f);
    }
    if (c == "smtp-cert-untrusted") {
        return Untrusted(f);
    }
    if (c == "smtp-cert-expiring") {
        return "the certificate of " + At(f) + " expires on " + DayText(f.Date);
    }
    if (c == "smtp-early-talker") {
        return At(f) + " sent more after its greeting before our EHLO (an early talker): "
                       "strict senders drop such a conversation";
    }
    if (c == "smtp-stale-host") {
        return server(f.Server) + " still names " + HostOf(f) +
               ", which does not answer on port 25 while the reference's hosts do" +
               Cached(f.Ttl, now) + ": mail sent through its answer is deferred";
    }
    if (c == "dane-unusable") {
        return "every TLSA record of " + HostOf(f) + " is unusable for SMTP (" +
               Records(f.Records) +
               "): senders fall back to TLS without authentication (RFC 7672 2.2)";
    }
    if (c == "dane-mismatch") {
        // Unvalidated decides whether the sentence says DANE senders ignore the records or defer
        // mail. It ends with the 3 1 1 record built from Spki.
        return At(f) + " presents a certificate that matches none of its TLSA records (" +
               Records(f.Records) + "): " +
               (f.Unvalidated ? "no server validated them, so DANE senders ignore them"
                              : "DANE senders will defer mail") +
               "; the key's record would be 3 1 1 " + f.Spki;
    }
    if (c == "dane-stale") {
        return server(f.Server) + " still gives _25._tcp." + HostOf(f) +
               " records that match no certificate the host presents" + Cached(f.Ttl, now) +
               ": DANE senders that ask it will defer mail";
    }
    return c;
}

std::string SmtpFindingLine(const TSmtpFinding& f, const TServerNamer& server, std::time_t now) {
    // Anything that is not a Problem is labelled Warning; Dane picks the area label.
    const char* level = f.Level == TMailLevel::Problem ? "Problem: " : "Warning: ";
    return std::string(level) + (f.Dane ? "DANE: " : "SMTP: ") + SmtpFindingText(f, server, now);
}

namespace {

std::string AddressText(const TSmtpAddressVerdict& a) {
    const TSmtpOutcome& o = a.Outcome;
    const TSmtpResult& t = o.Talk;
    // Each failure status returns a short phrase at once. Only Ok falls through to the fuller
    // description of the TLS session.
    switch (t.Status) {
    case TSmtpStatus::Unreachable:
        return a.Address + " unreachable";
    case TSmtpStatus::Refused:
        return a.Address + " refused" +
               (t.OverLimits  ? " (reply over the SMTP limits)"
                : t.Code != 0 ? " (" + ReplyText(t.Code, t.Reply) + ")"
                              : "");
    case TSmtpStatus::NoStarttls:
        return a.Address + (t.StartTlsOffered ? " STARTTLS refused" : " no STARTTLS");
    case TSmtpStatus::Tls:
        return a.Address + " STARTTLS, TLS failed";
    case TSmtpStatus::Ok:
        break;
    }
    std::string text = a.Address + " STARTTLS, " + TlsVersionText(o.Version);
    if (o.HasCertificate) {
        const TSmtpCertificate& c = o.Certificate;
        // When the certificate has no names, its Subject is shown in their place.
        text += ", certificate for " +
                ShownNames(c.Names.empty() ? std::vector<std::string>{c.Subject} : c.Names) +
                " (issued by " + Shown(c.Issuer) + ", expires " + DayText(c.NotAfter) + ")";
    }
    // A set Matched is shown by its usage, selector and matching fields only.
    if (a.Matched) {
        text += ", DANE " + std::to_string(a.Matched->Usage) + " " +
                std::to_string(a.Matched->Selector) + " " + std::to_string(a.Matched->Matching) +
                " matches";
    }
    return text;
}

} // namespace

std::string SmtpHostLine(const TSmtpHostVerdict& h) {
    std::vector<std::string> parts;
    for (const TSmtpAddressVerdict& a : h.Addresses) {
        parts.push_back(AddressText(a));
    }
    return "SMTP " + AnsiToUtf8(h.Host) + ": " +
           (parts.empty() ? "no address to connect to" : Joined(parts, "; "));
}

// dane-stale findings appear twice: first up front with only a "DANE: " prefix, then again among
// their host's findings with the full prefix. Findings in v.Findings, which belong to no single
// host, come last.
std::vector<std::string> SmtpTextLines(const TSmtpVerdict& v, const TServerNamer& server,
                                       std::time_t now) {
    std::vector<std::string> lines;
    for (const TSmtpHostVerdict& h : v.Hosts) {
        for (const TSmtpFinding& f : h.Findings) {
            if (f.Code == "dane-stale") {
                lines.push_back("DANE: " + SmtpFindingText(f, server, now));
            }
        }
    }
    for (const TSmtpHostVerdict& h : v.Hosts) {
        lines.push_back(SmtpHostLine(h));
        for (const TSmtpFinding& f : h.Findings) {
            lines.push_back(SmtpFindingLine(f, server, now));
        }
    }
    for (const TSmtpFinding& f : v.Findings) {
        lines.push_back(SmtpFindingLine(f, server, now));
    }
    return lines;
}
