/*
 * Builds the JSON for --mail's SMTP verdict: one object per mail host with each address's
 * conversation, TLS details, certificate and DANE match, then the host's findings, and last the
 * findings tied to no host. SmtpJson walks hosts and addresses, handing each address to
 * AddressJson and each finding list to FindingsJson. One clock reading and one server namer are
 * shared by every FindingsJson call in a run. Text a peer sent passes through Text before it
 * enters the document.
 */
#include "JsonSmtp.h"

#include "ByteStrings.h"
#include "CodePage.h"
#include "SmtpWords.h"
#include "Words.h"

#include <ctime>

namespace {

const char* StatusKey(TSmtpStatus status) {
    switch (status) {
    case TSmtpStatus::Ok:
        return "ok";
    case TSmtpStatus::Unreachable:
        return "unreachable";
    case TSmtpStatus::Refused:
        return "refused";
    case TSmtpStatus::NoStarttls:
        return "no_starttls";
    case TSmtpStatus::Tls:
        return "tls";
    }
    // The switch names each status; any other value falls through to "unreachable" rather than
    // leaving the function without a return.
    return "unreachable";
}

// Greetings and certificate names come from the peer; PresentRecordText shapes them and AnsiToUtf8
// converts the result before it becomes a JSON string.
nlohmann::json Text(const std::string& peerWords) {
    return AnsiToUtf8(PresentRecordText(peerWords));
}

nlohmann::json CertificateJson(const TSmtpCertificate& c) {
    nlohmann::json san = nlohmann::json::array();
    for (const std::string& n : c.Names) {
        san.push_back(Text(n));
    }
    return {{"subject", Text(c.Subject)},       {"san", std::move(san)},
            {"issuer", Text(c.Issuer)},         {"not_before", IsoText(c.NotBefore)},
            {"not_after", IsoText(c.NotAfter)}, {"spki_sha256", c.SpkiSha256},
            {"chain_length", c.ChainLength},    {"trusted", c.Trusted},
            {"name_matches", c.NameMatches}};
}

nlohmann::json AddressJson(const TSmtpAddressVerdict& a) {
    const TSmtpOutcome& o = a.Outcome;
    // The keys are present for every address: tls_version and cipher are null unless o.Tls is set,
    // certificate is null without HasCertificate, and dane.matched is null when no TLSA record
    // matched, so readers test for null, not absence.
    nlohmann::json out = {
        {"address", a.Address},
        {"status", StatusKey(o.Talk.Status)},
        {"greeting", Text(o.Talk.Greeting)},
        {"starttls", o.Talk.StartTlsOffered},
        {"tls_version", o.Tls ? nlohmann::json(o.Version) : nlohmann::json(nullptr)},
        {"cipher", o.Tls ? nlohmann::json(o.Cipher) : nlohmann::json(nullptr)},
        {"certificate",
         o.HasCertificate ? CertificateJson(o.Certificate) : nlohmann::json(nullptr)},
        {"dane",
         {{"matched",
           a.Matched ? nlohmann::json(TlsaText(*a.Matched)) : nlohmann::json(nullptr)}}}};
    return out;
}

nlohmann::json FindingsJson(const std::vector<TSmtpFinding>& findings, const TServerNamer& server,
                            std::time_t now) {
    nlohmann::json out = nlohmann::json::array();
    for (const TSmtpFinding& f : findings) {
        out.push_back({{"level", MailLevelName(f.Level)},
                       {"code", f.Code},
                       {"kind", f.Dane ? "DANE" : "SMTP"},
                       {"text", SmtpFindingText(f, server, now)}});
    }
    return out;
}

} // namespace

nlohmann::json SmtpJson(const TSmtpVerdict& v, const TCompactStrings& servers) {
    // Read once, so the findings of every host and of the whole verdict are worded against the
    // same moment.
    const std::time_t now = std::time(nullptr);
    // Turns a server index held by a finding into that server's presented text; it captures
    // servers by reference, so it serves only during this call.
    const TServerNamer server = [&](uint32_t i) { return PresentUtf8Text(servers[i]); };
    nlohmann::json hosts = nlohmann::json::array();
    for (const TSmtpHostVerdict& h : v.Hosts) {
        nlohmann::json addresses = nlohmann::json::array();
        for (const TSmtpAddressVerdict& a : h.Addresses) {
            addresses.push_back(AddressJson(a));
        }
        hosts.push_back({{"host", AnsiToUtf8(h.Host)},
                         {"reference", h.Reference},
                         {"addresses", std::move(addresses)},
                         {"findings", FindingsJson(h.Findings, server, now)}});
    }
    return {{"asked", v.Asked},
            {"hosts", std::move(hosts)},
            {"findings", FindingsJson(v.Findings, server, now)}};
}
