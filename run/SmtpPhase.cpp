/*
 * Prepares and runs the live SMTP check of a domain's mail hosts. GatherLiveHosts builds the host
 * list from the reports, the reference's hosts first, with each host's addresses, the listed
 * servers that name it and their TLSA answers. CheckLiveHosts turns that list into one SMTP target
 * per address, talks to them through TalkSmtp, gives each host its outcomes and judges them.
 * AttachLiveHosts then stores the verdict and marks which differing DANE answers match what the
 * hosts presented.
 */
#include "SmtpPhase.h"

#include "ByteStrings.h"
#include "Reply.h"
#include "SharedLoop.h"
#include "SmtpDriver.h"
#include "Verdict.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <map>
#include <set>

namespace {

// A name's labels' own bytes, dot-joined: what SNI and the certificate's names compare with.
std::string NameOf(const TMailTarget& h) {
    std::string name;
    // Reads the wire form label by label until the zero root label or the end. Example: 4 "mail" 7
    // "example" 3 "com" 0 gives "mail.example.com".
    for (size_t at = 0; at < h.Wire.size() && h.Wire[at] != 0;) {
        const size_t length = static_cast<unsigned char>(h.Wire[at]);
        name += (name.empty() ? "" : ".") + h.Wire.substr(at + 1, length);
        at += length + 1;
    }
    return name;
}

// Matches by SameWireName; the pointer stays valid only until hosts grows.
TLiveHost* Find(std::vector<TLiveHost>& hosts, const std::string& wire) {
    const auto it = std::find_if(hosts.begin(), hosts.end(), [&](const TLiveHost& h) {
        return SameWireName(h.Target.Wire, wire);
    });
    return it == hosts.end() ? nullptr : &*it;
}

// The host's addresses as the lookups found them, IPv4 before IPv6 (whose answers arrive in
// either order), the first MaxSmtpAddresses of them.
void AddAddresses(const std::vector<TServerReport>& reports, TLiveHost& live) {
    std::vector<std::string> found;
    for (const TServerReport& r : reports) {
        // Every report supplies addresses, not only listed ones; Hosts and Lookups pair by
        // position, so k stays within both.
        for (size_t k = 0; k < r.Hosts.size() && k < r.Lookups.size(); ++k) {
            if (!SameWireName(r.Hosts[k].Wire, live.Target.Wire)) {
                continue;
            }
            for (const std::string& a : r.Lookups[k].Addresses) {
                if (std::find(found.begin(), found.end(), a) == found.end()) {
                    found.push_back(a);
                }
            }
        }
    }
    std::stable_partition(found.begin(), found.end(),
                          [](const std::string& a) { return a.find(':') == std::string::npos; });
    found.resize(std::min(found.size(), MaxSmtpAddresses));
    live.Addresses = std::move(found);
}

void AddTlsa(const std::vector<TServerReport>& reports, size_t listed, TLiveHost& live) {
    // Only listed servers' usable answers count, matched on the host text rather than the wire
    // name; a missing TTL is kept as 0.
    for (size_t i = 0; i < listed && i < reports.size(); ++i) {
        for (const TMailAnswer& a : reports[i].MailAnswers) {
            if (a.Kind == TMailKind::Dane && a.Label == live.Target.Host && a.Usable) {
                live.Tlsa.push_back(
                    {static_cast<uint32_t>(reports[i].Index), a.Raw, a.HasTtl ? a.Ttl : 0});
            }
        }
    }
}

TSmtpTlsa TlsaOf(const std::string& rdata) {
    TSmtpTlsa t;
    // The first three bytes are usage, selector and matching type; the rest is the association
    // data.
    if (rdata.size() >= 3) {
        t.Usage = static_cast<unsigned char>(rdata[0]);
        t.Selector = static_cast<unsigned char>(rdata[1]);
        t.Matching = static_cast<unsigned char>(rdata[2]);
        t.Data = rdata.substr(3);
    } else {
        t.Usage = UINT_MAX; // too short to be anything: unusable
    }
    return t;
}

// The places in records of rdatas, each added once.
std::vector<size_t> Places(const std::vector<std::string>& rdatas,
                           std::vector<std::string>& records) {
    // Example: rdatas X, Y, X with records holding Y give records Y, X and places 1, 0.
    std::vector<size_t> places;
    for (const std::string& d : rdatas) {
        auto it = std::find(records.begin(), records.end(), d);
        if (it == records.end()) {
            records.push_back(d);
            it = records.end() - 1;
        }
        const size_t at = static_cast<size_t>(it - records.begin());
        if (std::find(places.begin(), places.end(), at) == places.end()) {
            places.push_back(at);
        }
    }
    return places;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    // Sorting and dropping repeats makes two answer sets equal whatever their order or repeats.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

std::string PolicyMode(const TPolicyFetch* policy) {
    // No policy, no response, a status other than 200 or a body that does not parse each give an
    // empty mode.
    if (policy == nullptr || !policy->Responded || policy->Status != 200) {
        return "";
    }
    const TMtaStsPolicy parsed = ParseMtaStsPolicy(policy->Body);
    return parsed.Valid ? parsed.Mode : "";
}

std::string HeloOf(const TSmtpOptions& options) {
    if (!options.Helo.empty()) {
        return options.Helo;
    }
    // Zero-filled and passed one byte short, so the name stays terminated even when gethostname
    // truncates it.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return DefaultHeloName(name);
}

} // namespace

std::vector<TLiveHost> GatherLiveHosts(const std::vector<TServerReport>& reports, size_t listed,
                                       const std::vector<TMailTarget>& reference) {
    std::vector<TLiveHost> hosts;
    for (const TMailTarget& t : reference) {
        // Reference hosts go first with Reference set, each wire name once, so they keep their
        // places when the cap is reached.
        if (hosts.size() < MaxCheckedHosts && Find(hosts, t.Wire) == nullptr) {
            hosts.push_back({t, true, {}, {}, {}});
        }
    }
    for (size_t i = 0; i < listed && i < reports.size(); ++i) {
        const TServerReport& r = reports[i];
        if (!r.Usable || !r.Mail) {
            continue;
        }
        // Only hosts that CheckedHosts marks, with a comparable name and no address literal, are
        // taken. Once MaxCheckedHosts are held, new names are dropped, but a known host still
        // records who names it.
        const std::vector<bool> checked = CheckedHosts(r.Hosts);
        for (size_t k = 0; k < r.Hosts.size(); ++k) {
            const TMailHost& h = r.Hosts[k];
            if (!checked[k] || ComparableName(h.Host).empty() || IsAddressLiteral(h.Host)) {
                continue;
            }
            TLiveHost* live = Find(hosts, h.Wire);
            if (live == nullptr && hosts.size() < MaxCheckedHosts) {
                hosts.push_back({{h.Host, h.Wire}, false, {}, {}, {}});
                live = &hosts.back();
            }
            if (live != nullptr) {
                // Records the server's index and its TTL, or 0 when the report has none; reference
                // hosts get these too.
                live->NamedBy.emplace_back(static_cast<uint32_t>(r.Index), r.HasTtl ? r.Ttl : 0);
            }
        }
    }
    for (TLiveHost& live : hosts) {
        AddAddresses(reports, live);
        AddTlsa(reports, listed, live);
    }
    return hosts;
}

TSmtpVerdict CheckLiveHosts(const std::vector<TLiveHost>& hosts, const TSmtpOptions& options,
                            int timeoutMs, const TMailAgreement& agreement,
                            const TPolicyFetch* policy) {
    const std::map<std::string, std::vector<std::string>>* reference = nullptr;
    const std::set<std::string>* validated = nullptr;
    // The last DANE kind with a reference wins; with none, no host has reference records and none
    // counts as validated.
    for (const auto& k : agreement.Kinds) {
        if (k.Kind == TMailKind::Dane && k.Findings.HaveReference) {
            reference = &k.ByLabel;
            validated = &k.Validated;
        }
    }
    TSmtpInput input;
    input.PolicyMode = PolicyMode(policy);
    input.Now = static_cast<int64_t>(std::time(nullptr));
    std::vector<TSmtpTarget> targets;
    for (const TLiveHost& live : hosts) {
        TSmtpHostInput in;
        in.Host = live.Target.Host;
        in.Reference = live.Reference;
        in.Addresses = live.Addresses;
        in.NamedBy = live.NamedBy;
        in.Validated = validated != nullptr && validated->count(live.Target.Host) > 0;
        // There is one records table per host, and the reference's records are placed first, so
        // their indices come before any server's.
        std::vector<std::string> records;
        std::vector<std::string> own;
        if (reference != nullptr) {
            const auto it = reference->find(live.Target.Host);
            if (it != reference->end()) {
                own = it->second;
            }
        }
        in.ReferenceTlsa = Places(own, records);
        for (const auto& answer : live.Tlsa) {
            // A server whose records equal the reference's, ignoring order and repeats, is left
            // out; each differing one is listed with indices into in.Tlsa.
            if (Sorted(answer.Rdatas) != Sorted(own)) {
                in.Servers.push_back({answer.Server, Places(answer.Rdatas, records), answer.Ttl});
            }
        }
        for (const std::string& d : records) {
            in.Tlsa.push_back(TlsaOf(d));
        }
        for (const std::string& a : live.Addresses) {
            // Each address becomes a target carrying the host's dotted name for SNI and the host's
            // whole TLSA table.
            targets.push_back({NameOf(live.Target), a, options.Port, in.Tlsa});
        }
        input.Hosts.push_back(std::move(in));
    }
    TSmtpSettings settings;
    settings.TimeoutMs = timeoutMs;
    settings.Helo = HeloOf(options);
    // Through the shared run, a list's domains talk to their mail hosts together.
    std::vector<TSmtpOutcome> outcomes = TalkSmtp(targets, settings);
    size_t next = 0;
    // Outcomes come back one per target, in order, so each host takes as many as it has addresses,
    // and a host with none takes none.
    for (TSmtpHostInput& in : input.Hosts) {
        for (size_t i = 0; i < in.Addresses.size(); ++i) {
            in.Outcomes.push_back(std::move(outcomes[next++]));
        }
    }
    return JudgeSmtp(std::move(input));
}

void AttachLiveHosts(TSmtpVerdict&& verdict, TFindings& findings) {
    // Without a TLS session on any address there is nothing to compare, so the DANE differences
    // are left as they were.
    const bool anyTls = std::any_of(verdict.Hosts.begin(), verdict.Hosts.end(), [](const auto& h) {
        return std::any_of(h.Addresses.begin(), h.Addresses.end(),
                           [](const auto& a) { return a.Outcome.Tls; });
    });
    for (TMailVerdict& v : findings.MailVerdicts) {
        if (v.Kind != TMailKind::Dane || !anyTls) {
            continue;
        }
        for (auto& d : v.Differs) {
            // A differing server matches the live hosts unless its index is in StaleDane.
            const bool stale = std::find(verdict.StaleDane.begin(), verdict.StaleDane.end(),
                                         d.Index) != verdict.StaleDane.end();
            d.MatchesLive = !stale;
        }
    }
    findings.Smtp = std::move(verdict);
}
