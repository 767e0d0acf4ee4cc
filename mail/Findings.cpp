/*
 * Builds the findings and notes the mail checks share, and the table of every finding code with
 * its meaning. Numbers in texts go through GroupedCount, which adds thousands separators. The
 * table is a static built on first use, so the reference it returns stays valid for the program's
 * life. The builders fix each finding's level and code together, so callers pass only the details
 * that vary.
 */
#include "Findings.h"

#include <string>

std::string GroupedCount(size_t n) {
    std::string digits = std::to_string(n);
    // Commas are inserted from the right, so each insertion leaves the positions to its left
    // unchanged. For 1234567, with seven digits, a comma goes in at 4 ("1234,567"), then at 1
    // ("1,234,567"), and the loop ends with at 1; numbers of up to three digits get no comma.
    for (size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}

const std::vector<TMailCodeInfo>& MailCodes() {
    // Each entry pairs a code with its meaning; the codes are the same strings the checks put into
    // findings, such as dkim-weak in CheckDkimRecords and mta-sts-mx in CheckPolicyCoversHosts.
    static const std::vector<TMailCodeInfo> table = {
        {"mx-none", "the domain has no MX records"},
        {"mx-nxdomain", "the domain does not exist (NXDOMAIN): mail to it cannot be delivered"},
        {"null-mx-mixed", "a null MX (RFC 7505) beside other mail hosts"},
        {"mx-ip", "a mail host written as an IP address"},
        {"mx-no-address", "a mail host with neither an A nor an AAAA record"},
        {"mx-alias", "a mail host that is an alias (CNAME)"},
        {"mx-duplicate", "the same mail host twice"},
        {"mx-hosts-checked", "only the mail hosts of lowest preference were checked (a note)"},
        {"records-compared", "a server gave more records than are compared (a note)"},
        {"spf-none", "no SPF record"},
        {"spf-multiple", "more than one SPF record"},
        {"spf-syntax", "an SPF record that breaks the grammar of RFC 7208"},
        {"spf-lookups", "more than 10 DNS-querying terms through the include chain"},
        {"spf-void", "more than 2 void lookups through the include chain"},
        {"spf-include-missing", "an include or redirect target without an SPF record"},
        {"spf-loop", "an include loop"},
        {"spf-unchecked", "an include or redirect target that brought no answer (a warning)"},
        {"spf-ptr", "the ptr mechanism, which RFC 7208 5.5 says not to use (a warning)"},
        {"spf-walk-server", "the SPF walk went through a server without recursion (a note)"},
        {"spf-plus-all", "+all or a bare all: anyone may send"},
        {"spf-neutral-all", "?all (a warning)"},
        {"dmarc-none", "no DMARC record"},
        {"dmarc-multiple", "more than one DMARC record"},
        {"dmarc-syntax", "p missing or invalid, or another tag invalid"},
        {"dmarc-p-none", "p=none, or sp=none or np=none under an enforcing p (a warning)"},
        {"dmarc-pct", "pct below 100 (a warning)"},
        {"dkim-missing", "no key record at the selector"},
        {"dkim-multiple", "more than one key record at the selector"},
        {"dkim-syntax", "a key record or key that does not parse"},
        {"dkim-revoked", "a revoked key (p= empty)"},
        {"dkim-weak", "an RSA key under 1024 bits"},
        {"dkim-short", "an RSA key under 2048 bits (a warning)"},
        {"dkim-testing", "t=y, the domain is testing DKIM (a warning)"},
        {"mta-sts-syntax", "an MTA-STS record without v=STSv1 first or a valid id"},
        {"mta-sts-policy", "the policy cannot be fetched, or breaks RFC 8461 3.2"},
        {"mta-sts-mx", "a mail host no mx pattern of the policy covers (a warning under testing)"},
        {"tls-rpt-syntax", "a TLS-RPT record without v=TLSRPTv1 first or a mailto: or https: rua"},
        {"tls-rpt-missing", "MTA-STS without a TLS-RPT record (a warning)"},
        {"dane-syntax", "a TLSA record with an invalid usage, selector or matching type"},
        {"dane-unsigned", "TLSA records that no server validated"},
        // --dnssec: the answers validated here, and key rollovers.
        {"dnssec-false-ad", "a server sets AD on an answer whose signatures fail"},
        {"dnssec-ds-stale", "a server holds a DS set that names no key the zone signs with now"},
        {"dnssec-dnskey-stale",
         "a server holds a DNSKEY set without the key that signs the zone's answers now"},
        {"dnssec-ds-mismatch",
         "the parent's own DS set names no key of the zone's DNSKEY set (with --auth)"},
        // The live mail hosts over SMTP (--mail without --no-smtp).
        {"smtp-unreachable", "no connection, a reset or no greeting in time (a problem when every "
                             "address of the host fails, else a warning)"},
        {"smtp-refused", "a 4xx/5xx greeting or EHLO reply, or a reply over the SMTP limits"},
        {"smtp-no-starttls", "STARTTLS not offered, refused, or its handshake failed (a problem "
                             "under MTA-STS enforce or with TLSA records, else a warning)"},
        {"smtp-tls-old", "the handshake settled on TLS 1.0 or 1.1 (a warning)"},
        {"smtp-cert-name", "the certificate is not for the mail host's name (a problem under "
                           "MTA-STS enforce, else a warning)"},
        {"smtp-cert-untrusted", "the chain does not verify or has expired (a problem under "
                                "MTA-STS enforce, else a warning)"},
        {"smtp-cert-expiring", "the certificate expires within 14 days (a warning)"},
        {"smtp-early-talker", "the host spoke after its greeting before EHLO (a warning)"},
        {"smtp-stale-host", "a server still names a mail host that does not answer on port 25"},
        {"dane-mismatch", "no usable TLSA record matches the certificate the host presents"},
        {"dane-unusable", "every TLSA record of a host is unusable for SMTP (a warning)"},
        {"dane-stale", "a server still gives TLSA records that match no certificate the host "
                       "presents"},
    };
    return table;
}

// The mx-nxdomain text repeats the table's meaning for that code word for word; the mx-none text
// instead says what senders fall back to.
TMailFinding MxNoneFinding(bool nxDomain) {
    return {TMailLevel::Problem, nxDomain ? "mx-nxdomain" : "mx-none",
            nxDomain ? "the domain does not exist (NXDOMAIN): mail to it cannot be delivered"
                     : "no MX records: senders fall back to the domain's A/AAAA records (RFC 5321 "
                       "5.1)"};
}

// For example, checked 16 and shown 2600 read "Checked the 16 mail hosts of lowest preference of
// 2,600".
TMailFinding HostsCheckedNote(size_t checked, size_t shown) {
    return {TMailLevel::Note, "mx-hosts-checked",
            "Checked the " + GroupedCount(checked) + " mail hosts of lowest preference of " +
                GroupedCount(shown)};
}

// An empty label leaves out the " for …" part: server S, kind MX, given 2600 and compared 100 read
// "S gave 2,600 MX records; the first 100 are compared".
TMailFinding RecordsComparedNote(const std::string& server, const std::string& kind,
                                 const std::string& label, size_t given, size_t compared) {
    return {TMailLevel::Note, "records-compared",
            server + " gave " + GroupedCount(given) + " " + kind + " records" +
                (label.empty() ? "" : " for " + label) + "; the first " + GroupedCount(compared) +
                " are compared"};
}

// A note rather than a problem: the walk still ran, but answers from outside that server's zones
// may be missing.
TMailFinding SpfWalkNote(const std::string& server) {
    return {TMailLevel::Note, "spf-walk-server",
            "The SPF walk went through " + server +
                ", a server without recursion: targets outside its zones may go unanswered"};
}
