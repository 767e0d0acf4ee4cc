#include "Kinds.h"

#include "DnsProtocol.h"

#include <algorithm>

using namespace DnsProtocol;

namespace {

// Which names a kind asks for: none of its own (MX is the lookup itself), the domain under a
// prefix, each selector's key, or each mail host's TLSA records.
enum class TNames { None, Domain, EachSelector, EachHost };

// One row per kind, in the order of TMailKind, which is also the order its questions go out.
// Takes mail: the kind is not asked of a domain that takes no mail (null MX).
struct TKindRow {
    TMailKind Kind;
    const char* Name;
    const char* Key;
    TNames Names;
    const char* Prefix;
    bool TakesMail;
};
constexpr TKindRow Kinds[] = {
    {TMailKind::Mx, "MX", "mx", TNames::None, "", false},
    {TMailKind::Spf, "SPF", "spf", TNames::Domain, "", false},
    {TMailKind::Dmarc, "DMARC", "dmarc", TNames::Domain, "_dmarc.", false},
    {TMailKind::Dkim, "DKIM", "dkim", TNames::EachSelector, "._domainkey.", false},
    {TMailKind::MtaSts, "MTA-STS", "mta_sts", TNames::Domain, "_mta-sts.", true},
    {TMailKind::TlsRpt, "TLS-RPT", "tls_rpt", TNames::Domain, "_smtp._tls.", true},
    {TMailKind::Dane, "DANE", "dane", TNames::EachHost, "", true},
};

const TKindRow& RowOf(TMailKind kind) {
    return Kinds[static_cast<size_t>(kind)];
}

TMailQuestion TxtQuestion(TMailKind kind, std::string name, std::string label) {
    TMailQuestion q;
    q.Kind = kind;
    q.Label = std::move(label);
    q.Ask.Name = std::move(name);
    q.Ask.Type = TypeTXT;
    return q;
}

TMailQuestion TlsaQuestion(const TMailTarget& host) {
    TMailQuestion q;
    q.Kind = TMailKind::Dane;
    q.Label = host.Host;
    q.Ask.NameWire = std::string("\x03_25\x04_tcp", 9) + host.Wire;
    q.Ask.NameAsIs = true;
    q.Ask.Type = TypeTLSA;
    q.Ask.Dnssec = true; // DANE counts only validated: the AD bit says whether it was
    return q;
}

} // namespace

const std::vector<TMailKind>& EveryMailKind() {
    static const std::vector<TMailKind> kinds = [] {
        std::vector<TMailKind> all;
        for (const TKindRow& row : Kinds) {
            all.push_back(row.Kind);
        }
        return all;
    }();
    return kinds;
}

const char* MailKindName(TMailKind kind) {
    return RowOf(kind).Name;
}

const char* MailKindKey(TMailKind kind) {
    return RowOf(kind).Key;
}

std::vector<TMailQuestion> MailQuestions(const std::string& domain,
                                         const std::vector<std::string>& selectors,
                                         const std::vector<TMailTarget>& hosts, bool nullMx) {
    std::vector<TMailQuestion> out;
    for (const TKindRow& row : Kinds) {
        if (nullMx && row.TakesMail) {
            continue;
        }
        switch (row.Names) {
        case TNames::None:
            break;
        case TNames::Domain:
            out.push_back(TxtQuestion(row.Kind, row.Prefix + domain, {}));
            break;
        case TNames::EachSelector:
            for (const std::string& s : selectors) {
                out.push_back(TxtQuestion(row.Kind, s + row.Prefix + domain, s));
            }
            break;
        case TNames::EachHost:
            for (const TMailTarget& h : hosts) {
                out.push_back(TlsaQuestion(h));
            }
            break;
        }
    }
    return out;
}

std::vector<TMailKind> MailKindsAsked(const std::vector<TMailQuestion>& questions) {
    std::vector<TMailKind> kinds = {TMailKind::Mx};
    for (const TMailQuestion& q : questions) {
        if (std::find(kinds.begin(), kinds.end(), q.Kind) == kinds.end()) {
            kinds.push_back(q.Kind);
        }
    }
    return kinds;
}
