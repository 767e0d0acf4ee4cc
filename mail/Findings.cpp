#include "Findings.h"

#include <string>

std::string GroupedCount(size_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}

const std::vector<TMailCodeInfo>& MailCodes() {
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
    };
    return table;
}

TMailFinding MxNoneFinding(bool nxDomain) {
    return {TMailLevel::Problem, nxDomain ? "mx-nxdomain" : "mx-none",
            nxDomain ? "the domain does not exist (NXDOMAIN): mail to it cannot be delivered"
                     : "no MX records: senders fall back to the domain's A/AAAA records (RFC 5321 "
                       "5.1)"};
}

TMailFinding HostsCheckedNote(size_t checked, size_t shown) {
    return {TMailLevel::Note, "mx-hosts-checked",
            "Checked the " + GroupedCount(checked) + " mail hosts of lowest preference of " +
                GroupedCount(shown)};
}

TMailFinding RecordsComparedNote(const std::string& server, const std::string& kind,
                                 const std::string& label, size_t given, size_t compared) {
    return {TMailLevel::Note, "records-compared",
            server + " gave " + GroupedCount(given) + " " + kind + " records" +
                (label.empty() ? "" : " for " + label) + "; the first " + GroupedCount(compared) +
                " are compared"};
}

TMailFinding SpfWalkNote(const std::string& server) {
    return {TMailLevel::Note, "spf-walk-server",
            "The SPF walk went through " + server +
                ", a server without recursion: targets outside its zones may go unanswered"};
}
