#include "Probe.h"

#include "Authority.h"
#include "ByteStrings.h"
#include "CodePage.h"
#include "DnsProtocol.h"
#include "EventLoop.h"
#include "MailProbe.h"
#include "Servers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <map>
#include <set>

using namespace DnsProtocol;

namespace {

// How many listed servers are tried in turn to find the authoritative ones.
constexpr size_t MaxVias = 10;

TServerReport ReportOf(const TProbeSettings& settings, std::string server,
                       const TExchangeRequest& request, TExchangeOutcome&& outcome) {
    TServerReport r;
    r.Server = std::move(server);
    if (request.Resolved) {
        r.Endpoint = request.Server;
    }
    TExchangeResult& result = outcome.Result;
    r.Status = StatusOf(result.Status);
    r.Rcode = result.Rcode;
    r.Error = outcome.Error;
    r.RoundTripMs = outcome.RoundTripMs;
    r.Transport = TransportOf(request, result);
    // A certificate's names and an HTTP header are the peer's words: shown safely.
    r.Reason = PresentRecordText(result.Reason);
    r.Usable = result.Status == TExchangeStatus::Ok;
    // NXDOMAIN is the server's answer, not a failure: a typo or a deleted domain shows as one.
    if (result.Status == TExchangeStatus::ErrorRcode && result.Rcode == RcodeNxDomain) {
        r.Usable = true;
        r.NxDomain = true;
    }
    r.Mail = settings.Type == TypeMX;
    // What came of a truncated answer is shown, whatever stopped TCP.
    const bool answered = result.Status == TExchangeStatus::Ok ||
                          result.Status == TExchangeStatus::Truncated ||
                          (result.Status == TExchangeStatus::Refused && result.OverTcp);
    if (answered) {
        if (r.Mail) {
            r.Hosts = MailHostsOf(result.Reply);
        } else {
            r.Texts = RecordTextsOf(result.Reply, settings.Type);
        }
    }
    if (answered || r.NxDomain) {
        r.HasTtl = CacheTtl(result.Reply, settings.Type, r.Ttl);
    }
    if (answered || r.NxDomain) {
        r.Signatures = SignaturesOf(result.Reply, settings.Type);
        r.Signed = !r.Signatures.empty();
        // An answer asked without checking was never validated, whatever its header says.
        r.Validated = result.Reply.AuthenticData() && !result.CheckingDisabled;
    }
    // SERVFAIL, then an answer once checking was off: the signatures fail at this server. What
    // it would have answered is shown, but it gave no usable reply.
    if (result.CheckingDisabled && (r.Usable || r.NxDomain)) {
        r.Status = TServerStatus::Bogus;
        r.Usable = false;
        r.NxDomain = false;
        r.Validated = true;
    }
    return r;
}

TLoopSettings LoopSettings(const TProbeSettings& settings, size_t total) {
    TLoopSettings loop;
    loop.TimeoutMs = settings.TimeoutMs;
    loop.Tries = settings.Tries;
    loop.MaxInFlight = std::min(settings.Jobs, DescriptorBudget());
    if (settings.Progress) {
        loop.Progress = [&settings, total](size_t asked, size_t done, size_t failed) {
            settings.Progress(asked, total, done, failed);
        };
    }
    return loop;
}

// Asks every mail host of every usable MX answer for its addresses, all at once: a listed
// server of the hosts it gave; an authoritative server of its own hosts, and the first listed
// server that answered of them too, since they may lie in another zone. A host some server
// finds an address for is no problem at any other. extra requests run in the same loop, their
// outcomes to extraDone by their place in extra.
void CheckHosts(const TProbeSettings& settings, const std::vector<TVia>& servers,
                std::vector<TServerReport>& reports, std::vector<TExchangeRequest>&& extra,
                const TOutcomeSink& extraDone) {
    const auto resolver = std::find_if(reports.begin(), reports.end(), [](const TServerReport& r) {
        return !r.Authoritative && r.Usable;
    });
    struct TAsk {
        size_t Report;
        size_t Host;
    };
    std::vector<TExchangeRequest> requests;
    std::vector<TAsk> asks;
    for (size_t i = 0; i < reports.size(); ++i) {
        TServerReport& r = reports[i];
        r.Lookups.assign(r.Hosts.size(), THostAddresses{});
        if (!r.Usable) {
            continue;
        }
        for (size_t k = 0; k < r.Hosts.size(); ++k) {
            // The root names no host, and an address literal is a problem of its own.
            if (ComparableName(r.Hosts[k].Host).empty() || IsAddressLiteral(r.Hosts[k].Host)) {
                continue;
            }
            r.Lookups[k].Asked = true;
            std::vector<TVia> askers;
            askers.push_back(servers[i]);
            if (r.Authoritative && resolver != reports.end()) {
                askers.push_back(servers[static_cast<size_t>(resolver - reports.begin())]);
            }
            for (const TVia& asker : askers) {
                for (const uint16_t type : {uint16_t{TypeA}, uint16_t{TypeAAAA}}) {
                    TExchangeRequest q;
                    q.Server = asker.Endpoint;
                    q.Channel = asker.Channel; // the connection of the first query serves again
                    q.Ask.NameWire = r.Hosts[k].Wire; // exactly the labels the server sent
                    q.Ask.Type = type;
                    q.Ask.NameAsIs = true;
                    requests.push_back(std::move(q));
                    asks.push_back({i, k});
                }
            }
        }
    }
    const size_t hostRequests = requests.size();
    for (TExchangeRequest& r : extra) {
        requests.push_back(std::move(r));
    }
    std::vector<bool> answered(hostRequests, false);
    RunExchanges(
        requests, LoopSettings(settings, requests.size()), [&](size_t n, TExchangeOutcome&& o) {
            if (n >= hostRequests) {
                extraDone(n - hostRequests, std::move(o));
                return;
            }
            THostAddresses& h = reports[asks[n].Report].Lookups[asks[n].Host];
            const TExchangeResult& result = o.Result;
            // NXDOMAIN is an answer too: the host has no address.
            answered[n] = result.Answered();
            for (std::string& a : AddressesOf(result.Reply, requests[n].Ask.Type)) {
                if (std::find(h.Addresses.begin(), h.Addresses.end(), a) == h.Addresses.end()) {
                    h.Addresses.push_back(std::move(a));
                }
            }
            if (h.AliasTarget.empty()) {
                h.AliasTarget = AliasOf(result.Reply);
            }
        });
    // Requests come in pairs, A then AAAA; one server that answered both is enough.
    for (size_t n = 0; n + 1 < hostRequests; n += 2) {
        THostAddresses& h = reports[asks[n].Report].Lookups[asks[n].Host];
        h.Answered = h.Answered || (answered[n] && answered[n + 1]);
    }
    std::set<std::string> found;
    for (const TServerReport& r : reports) {
        for (size_t k = 0; k < r.Lookups.size(); ++k) {
            if (!r.Lookups[k].Addresses.empty()) {
                found.insert(ComparableName(r.Hosts[k].Host));
            }
        }
    }
    for (TServerReport& r : reports) {
        for (size_t k = 0; k < r.Lookups.size(); ++k) {
            THostAddresses& h = r.Lookups[k];
            h.FoundElsewhere =
                h.Addresses.empty() && found.count(ComparableName(r.Hosts[k].Host)) > 0;
        }
    }
}

// Whether a server's MX lookup brought a reply at all: the others are not asked again.
bool Replied(const TServerReport& r) {
    switch (r.Status) {
    case TServerStatus::TimedOut:
    case TServerStatus::Unresolved:
    case TServerStatus::Error:
    case TServerStatus::NoPort:
    case TServerStatus::Refused:
    case TServerStatus::Tls:
    case TServerStatus::Http:
        return false;
    default:
        return true;
    }
}

// --mail's questions after MX, asked of every server whose MX lookup brought a reply, in the
// same loop as the host lookups of --hosts. The reference MX answer names the hosts whose
// TLSA records are asked. Returns the questions; each report's MailAnswers answer them.
std::vector<TMailQuestion> AskMail(const TProbeSettings& settings, const TAuthorityFacts& facts,
                                   size_t listed, const std::vector<TVia>& servers,
                                   std::vector<TServerReport>& reports, TMailContext& context) {
    TTally tally(true);
    for (size_t i = 0; i < reports.size(); ++i) {
        if (i < listed) {
            tally.AddListed(reports[i].Index, reports[i]);
        } else {
            tally.AddAuthoritative(reports[i]);
        }
    }
    const TFindings mx =
        Judge(std::move(tally), facts, settings.HasExpect ? &settings.Expect : nullptr);
    context.NullMx = mx.NullMx;
    if (mx.HaveReference && !mx.NxDomain && !mx.NullMx) {
        for (const TRecord& r : mx.Reference) {
            const std::string name = ComparableName(r.Text);
            if (name.empty() || IsAddressLiteral(r.Text) ||
                std::any_of(context.Hosts.begin(), context.Hosts.end(),
                            [&](const TMailTarget& h) { return ComparableName(h.Host) == name; })) {
                continue;
            }
            // The labels a server sent; an expected host no server gave, from its text.
            TMailTarget target{r.Text, {}};
            for (const TServerReport& report : reports) {
                for (const TMailHost& h : report.Hosts) {
                    if (target.Wire.empty() && ComparableName(h.Host) == name) {
                        target.Wire = h.Wire;
                    }
                }
            }
            if (!target.Wire.empty() || TextToWireName(r.Text, target.Wire)) {
                context.Hosts.push_back(std::move(target));
            }
        }
    }
    std::vector<TMailQuestion> questions =
        MailQuestions(settings.Domain, settings.Selectors, context.Hosts, context.NullMx);
    std::vector<TExchangeRequest> requests;
    std::vector<std::pair<uint32_t, uint32_t>> asked; // report, question
    for (size_t i = 0; i < reports.size(); ++i) {
        TServerReport& r = reports[i];
        // Its block and the kinds' verdicts name it as a server without an answer.
        if (!Replied(r)) {
            continue;
        }
        r.MailAnswers.resize(questions.size());
        for (size_t k = 0; k < questions.size(); ++k) {
            TExchangeRequest q;
            q.Server = servers[i].Endpoint;
            q.Channel = servers[i].Channel;
            q.Ask = questions[k].Ask;
            q.Ask.RecursionDesired = !r.Authoritative;
            requests.push_back(std::move(q));
            asked.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(k));
        }
    }
    CheckHosts(settings, servers, reports, std::move(requests),
               [&](size_t n, TExchangeOutcome&& o) {
                   const auto [i, k] = asked[n];
                   reports[i].MailAnswers[k] =
                       MailAnswerOf(questions[k], std::move(o), reports[i].Authoritative);
               });
    return questions;
}

// Tallies each listed server's report as it ends and writes its block in list order as soon as
// every earlier one is out; holds only the rendered blocks that finished ahead of their turn.
class TInOrder {
public:
    TInOrder(TProbeSink& sink, const TProbeSettings& settings) : FSink(sink), FSettings(settings) {}
    // position: in the order asked; index: in the list.
    void Add(size_t position, size_t index, const TServerReport& report, TTally& tally) {
        tally.AddListed(index, report);
        FPending.emplace(position, FSink.Render(report));
        while (!FPending.empty() && FPending.begin()->first == FNext) {
            auto node = FPending.extract(FPending.begin());
            if (FSettings.BeforeBlock) {
                FSettings.BeforeBlock();
            }
            FSink.Write(std::move(node.mapped()));
            ++FNext;
        }
    }

private:
    TProbeSink& FSink;
    const TProbeSettings& FSettings;
    std::map<size_t, TRenderedBlock> FPending;
    size_t FNext = 0;
};

// A key per address and port: exact for IPv4, a hash for IPv6, whose matches are checked.
uint64_t EndpointKey(const TEndpoint& e) {
    if (e.Family() == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&e.Address);
        return (uint64_t{ntohl(sin->sin_addr.s_addr)} << 16) | ntohs(sin->sin_port);
    }
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&e.Address);
    uint64_t h = 1469598103934665603ULL;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&sin6->sin6_addr);
    for (size_t i = 0; i < 16; ++i) {
        h = (h ^ bytes[i]) * 1099511628211ULL;
    }
    h = (h ^ ntohs(sin6->sin6_port)) * 1099511628211ULL;
    return h | (uint64_t{1} << 63);
}

// The listed entries to ask, in list order, each server once; the later entries that name a
// server already listed go to duplicates. Costs 16 bytes an entry while it runs, nothing after.
std::vector<uint32_t> FirstOfEach(size_t n, const TServerResolver& resolver,
                                  const std::function<bool(size_t)>& ask,
                                  std::vector<TFindings::TDuplicate>& duplicates) {
    constexpr uint64_t NoKey = ~uint64_t{0};
    std::vector<uint64_t> keys(n, NoKey);
    for (size_t i = 0; i < n; ++i) {
        TEndpoint e;
        if (resolver.Endpoint(i, e)) {
            keys[i] = EndpointKey(e);
        }
    }
    std::vector<uint64_t> sorted(keys);
    std::sort(sorted.begin(), sorted.end());
    std::set<uint64_t> repeated;
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i] == sorted[i - 1] && sorted[i] != NoKey) {
            repeated.insert(sorted[i]);
        }
    }
    sorted = {};
    std::vector<uint32_t> order;
    order.reserve(n);
    std::map<uint64_t, std::vector<uint32_t>> firsts; // the distinct servers behind each key
    for (size_t i = 0; i < n; ++i) {
        if (keys[i] == NoKey || repeated.count(keys[i]) == 0) {
            if (!ask || ask(i)) {
                order.push_back(static_cast<uint32_t>(i));
            }
            continue;
        }
        TEndpoint e;
        resolver.Endpoint(i, e);
        bool seen = false;
        for (const uint32_t first : firsts[keys[i]]) {
            TEndpoint f;
            resolver.Endpoint(first, f);
            // The same address under another name to verify, or another URL, is another
            // server for TLS and HTTPS.
            const auto a = resolver.Channel(i, e);
            const auto b = resolver.Channel(first, f);
            if (f == e && (a ? a->Key : "") == (b ? b->Key : "")) {
                duplicates.push_back({static_cast<uint32_t>(i), first});
                seen = true;
                break;
            }
        }
        if (!seen) {
            firsts[keys[i]].push_back(static_cast<uint32_t>(i));
            if (!ask || ask(i)) {
                order.push_back(static_cast<uint32_t>(i));
            }
        }
    }
    order.shrink_to_fit();
    return order;
}

} // namespace

TFindings RunProbe(const TProbeSettings& settings, const TCompactStrings& servers,
                   TProbeSink& sink) {
    const TServerResolver resolver(servers);
    std::vector<TFindings::TDuplicate> duplicates;
    const std::vector<uint32_t> order =
        FirstOfEach(servers.Size(), resolver, settings.Ask, duplicates);
    const size_t n = order.size();
    auto listedRequest = [&](size_t position) {
        const size_t i = order[position];
        TExchangeRequest r;
        r.Resolved = resolver.Endpoint(i, r.Server);
        if (r.Resolved) {
            r.Channel = resolver.Channel(i, r.Server);
        }
        r.Ask.Name = settings.Domain;
        r.Ask.Type = settings.Type;
        r.Ask.Dnssec = true;
        return r;
    };

    TAuthorityFacts facts;
    TAuthority authority;
    if (settings.Auth) {
        facts.Asked = true;
        // Through the server given, else the listed ones in turn until one leads to the zone.
        std::vector<TVia> vias;
        if (settings.AuthViaGiven) {
            TEndpoint e;
            if (ResolveServerText(settings.AuthVia, e) && !IsNeverAsked(e)) {
                vias.push_back({e, ChannelOf(ParseServer(settings.AuthVia), e)});
            }
        } else {
            // Every listed server may lead there, also one not asked this time.
            for (size_t i = 0; i < servers.Size() && vias.size() < MaxVias; ++i) {
                TEndpoint e;
                if (resolver.Endpoint(i, e) && !IsNeverAsked(e) &&
                    std::none_of(vias.begin(), vias.end(),
                                 [&](const TVia& v) { return v.Endpoint == e; })) {
                    vias.push_back({e, resolver.Channel(i, e)});
                }
            }
        }
        if (vias.empty()) {
            authority.Problem = "the server to find them through does not resolve";
        } else {
            authority = FindAuthority(settings.Domain, vias, settings.TimeoutMs, settings.Tries);
        }
        facts.Found = !authority.Servers.empty();
        facts.Problem = authority.Problem;
        facts.Zone = AnsiToUtf8(authority.Zone);
        for (const TSkippedAddress& s : authority.Skipped) {
            facts.Skipped.push_back({AnsiToUtf8(s.Name), s.Address});
        }
    }
    // The listed servers, the authoritative ones, then each authoritative server's SOA.
    const size_t authCount = authority.Servers.size();
    auto request = [&](size_t i) {
        if (i < n) {
            return listedRequest(i);
        }
        const bool soa = i >= n + authCount;
        const TAuthServer& a = authority.Servers[soa ? i - n - authCount : i - n];
        TExchangeRequest r;
        r.Server = a.Address;
        r.Resolved = a.HasAddress;
        if (soa) {
            r.Ask.NameWire = authority.ZoneWire;
            r.Ask.Type = TypeSOA;
        } else {
            r.Ask.Name = settings.Domain;
            r.Ask.Type = settings.Type;
            r.Ask.Dnssec = true; // the zone's signatures and their dates
        }
        r.Ask.RecursionDesired = false;
        return r;
    };
    const size_t exchanges = n + 2 * authCount;
    const size_t total = n + authCount;
    std::vector<std::pair<bool, uint32_t>> serials(authCount, {false, 0});
    TTally tally(settings.Type == TypeMX);
    TInOrder inOrder(sink, settings);

    // Blocks stream as they come unless something must be known first.
    const bool held = settings.Auth || settings.Hosts || settings.MailCheck;
    std::vector<TServerReport> reports(held ? total : 0);
    std::vector<TVia> endpoints(held ? total : 0);
    RunExchanges(exchanges, request, LoopSettings(settings, exchanges),
                 [&](size_t i, TExchangeOutcome&& outcome) {
                     if (i >= total) {
                         const TExchangeResult& soa = outcome.Result;
                         auto& [has, serial] = serials[i - total];
                         has = soa.Status == TExchangeStatus::Ok && soa.Reply.Authoritative() &&
                               SoaSerial(soa.Reply, serial);
                         return;
                     }
                     const TExchangeRequest asked = request(i);
                     std::string name = i < n ? PresentUtf8Text(servers[order[i]])
                                              : AnsiToUtf8(authority.Servers[i - n].Name);
                     const bool authoritative = i >= n;
                     // Only an answer with authority is the zone's: a lame server's is not.
                     const TExchangeResult& result = outcome.Result;
                     const bool lame =
                         authoritative &&
                         ((result.Status == TExchangeStatus::Ok && !result.Reply.Authoritative()) ||
                          (result.Status == TExchangeStatus::ErrorRcode &&
                           (result.Rcode == RcodeRefused || result.Rcode == RcodeNotAuth)) ||
                          (result.Status == TExchangeStatus::ErrorRcode &&
                           result.Rcode == RcodeNxDomain && !result.Reply.Authoritative()));
                     TServerReport r =
                         ReportOf(settings, std::move(name), asked, std::move(outcome));
                     r.Authoritative = authoritative;
                     r.Index = i < n ? order[i] : i - n;
                     if (lame) {
                         r.Status = TServerStatus::Lame;
                         r.Usable = false;
                         r.NxDomain = false;
                     }
                     if (authoritative) {
                         r.Zone = facts.Zone;
                     }
                     if (held) {
                         endpoints[i] = {asked.Server, asked.Channel};
                         reports[i] = std::move(r);
                     } else {
                         inOrder.Add(i, order[i], r, tally);
                     }
                 });
    TMailContext mail;
    std::vector<TMailQuestion> questions;
    if (settings.MailCheck) {
        mail.Domain = settings.Domain;
        mail.TimeoutMs = settings.TimeoutMs;
        mail.Tries = settings.Tries;
        mail.Selectors = settings.Selectors;
        mail.Authority = facts;
        for (size_t i = 0; i < n && !mail.HasResolver; ++i) {
            if (reports[i].Usable) {
                mail.HasResolver = true;
                mail.Resolver = endpoints[i];
            }
        }
        questions = AskMail(settings, facts, n, endpoints, reports, mail);
    } else if (settings.Hosts) {
        CheckHosts(settings, endpoints, reports, {}, {});
    }
    TMailTally mailTally(MailKindsAsked(questions));
    if (held) {
        // The zone's own TTL for the RRset: what an authoritative server says with authority.
        const auto zone =
            std::find_if(reports.begin() + static_cast<std::ptrdiff_t>(n), reports.end(),
                         [](const TServerReport& r) { return r.Usable && r.HasTtl; });
        for (size_t i = 0; i < total; ++i) {
            if (i < n && zone != reports.end()) {
                reports[i].ZoneTtl = zone->Ttl;
                reports[i].HasZoneTtl = true;
            } else if (i >= n) {
                reports[i].HasSerial = serials[i - n].first;
                reports[i].Serial = serials[i - n].second;
            }
        }
        for (size_t i = n; i < total; ++i) {
            if (settings.BeforeBlock) {
                settings.BeforeBlock();
            }
            sink.Block(reports[i]);
            tally.AddAuthoritative(reports[i]);
            mailTally.Add(reports[i]);
        }
        for (size_t i = 0; i < n; ++i) {
            inOrder.Add(i, order[i], reports[i], tally);
            mailTally.Add(reports[i]);
            reports[i] = TServerReport{};
        }
    }
    TFindings findings =
        Judge(std::move(tally), facts, settings.HasExpect ? &settings.Expect : nullptr);
    findings.Duplicates = std::move(duplicates);
    if (settings.MailCheck) {
        std::move(mailTally).Judge(mail, findings);
    }
    return findings;
}
