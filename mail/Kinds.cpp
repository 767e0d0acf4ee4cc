#include "Kinds.h"

#include "ByteStrings.h"
#include "DnsProtocol.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <tuple>

using namespace DnsProtocol;

namespace {

// Which names a kind asks for: none of its own (MX is the lookup itself), the domain under a
// prefix, each selector's key, or each mail host's TLSA records.
enum class TNames { None, Domain, EachSelector, EachHost };

// One row per kind, in the order of TMailKind, which is also the order its questions go out:
// which names it asks, whether it is asked only of a domain that takes mail (no null MX), its
// name, its JSON key, and the prefix of its names.
struct TKindRow {
    TMailKind Kind;
    TNames Names;
    bool TakesMail;
    const char* Name;
    const char* Key;
    const char* Prefix;
};
constexpr TKindRow Kinds[] = {
    {TMailKind::Mx, TNames::None, false, "MX", "mx", ""},
    {TMailKind::Spf, TNames::Domain, false, "SPF", "spf", ""},
    {TMailKind::Dmarc, TNames::Domain, false, "DMARC", "dmarc", "_dmarc."},
    {TMailKind::Dkim, TNames::EachSelector, false, "DKIM", "dkim", "._domainkey."},
    {TMailKind::MtaSts, TNames::Domain, true, "MTA-STS", "mta_sts", "_mta-sts."},
    {TMailKind::TlsRpt, TNames::Domain, true, "TLS-RPT", "tls_rpt", "_smtp._tls."},
    {TMailKind::Dane, TNames::EachHost, true, "DANE", "dane", ""},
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
                out.push_back(
                    TxtQuestion(row.Kind, std::string(s).append(row.Prefix).append(domain), s));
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

std::vector<bool> CheckedHosts(const std::vector<std::pair<uint16_t, std::string>>& hosts) {
    std::vector<bool> checked(hosts.size(), hosts.size() <= MaxCheckedHosts);
    if (hosts.size() <= MaxCheckedHosts) {
        return checked;
    }
    std::vector<std::pair<uint16_t, std::string>> keys;
    keys.reserve(hosts.size());
    for (const auto& [preference, name] : hosts) {
        keys.emplace_back(preference, ComparableName(name));
    }
    std::vector<size_t> order(hosts.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(),
              [&](size_t x, size_t y) { return std::tie(keys[x], x) < std::tie(keys[y], y); });
    // A host listed again is one host: checked once, at its first place, it leaves the other
    // places to the next hosts.
    std::set<std::string> chosen;
    for (size_t n = 0; n < order.size() && chosen.size() < MaxCheckedHosts; ++n) {
        checked[order[n]] = chosen.insert(keys[order[n]].second).second;
    }
    return checked;
}

std::vector<bool> CheckedHosts(const std::vector<TMailHost>& hosts) {
    std::vector<std::pair<uint16_t, std::string>> keys;
    keys.reserve(hosts.size());
    for (const TMailHost& h : hosts) {
        keys.emplace_back(h.Preference, h.Host);
    }
    return CheckedHosts(keys);
}
