/*
 * Looks up the addresses of MX hosts, sending A and AAAA questions in one shared batch. Each
 * usable server is asked about the hosts it gave. An authoritative server's hosts are also asked
 * of the first usable non-authoritative report. The constructor appends the questions and records
 * an FAsks entry for each, in the same order. Take receives each outcome by that order and merges
 * addresses into the host's lookup. Settle must run after every outcome is in.
 */
#include "Hosts.h"

#include "ByteStrings.h"
#include "DnsProtocol.h"
#include "Kinds.h"
#include "Verdict.h"

#include <algorithm>
#include <set>
#include <string>

using namespace DnsProtocol;

THostLookups::THostLookups(std::vector<TServerReport>& reports,
                           std::vector<TBatchQuestion>& questions)
    : FReports(reports) {
    // This is the first usable non-authoritative report; when there is none, authoritative hosts
    // are asked only of their own server.
    const auto resolver = std::find_if(reports.begin(), reports.end(), [](const TServerReport& r) {
        return !r.Authoritative && r.Usable;
    });
    for (size_t i = 0; i < reports.size(); ++i) {
        TServerReport& r = reports[i];
        // Every report gets one lookup per host, even an unusable one, so Settle can index Lookups
        // beside Hosts.
        r.Lookups.assign(r.Hosts.size(), THostAddresses{});
        if (!r.Usable) {
            continue;
        }
        const std::vector<bool> checked = CheckedHosts(r.Hosts);
        for (size_t k = 0; k < r.Hosts.size(); ++k) {
            // The root names no host, and an address literal is a problem of its own.
            if (!checked[k] || ComparableName(r.Hosts[k].Host).empty() ||
                IsAddressLiteral(r.Hosts[k].Host)) {
                continue;
            }
            r.Lookups[k].Asked = true;
            std::vector<size_t> askers = {i};
            if (r.Authoritative && resolver != reports.end()) {
                askers.push_back(static_cast<size_t>(resolver - reports.begin()));
            }
            for (const size_t asker : askers) {
                // A is appended just before AAAA for each asker, and Settle relies on that
                // pairing.
                for (const uint16_t type : {uint16_t{TypeA}, uint16_t{TypeAAAA}}) {
                    TBatchQuestion q;
                    // A target is a report index, so the resolver's question goes to its own
                    // target.
                    q.Target = asker;
                    q.Ask.NameWire = r.Hosts[k].Wire; // exactly the labels the server sent
                    q.Ask.Type = type;
                    q.Ask.NameAsIs = true;
                    questions.push_back(std::move(q));
                    FAsks.push_back(
                        {static_cast<uint32_t>(i), static_cast<uint32_t>(k), type, false});
                }
            }
        }
    }
}

void THostLookups::Take(size_t n, const TExchangeOutcome& outcome) {
    TAsk& ask = FAsks[n];
    THostAddresses& h = FReports[ask.Report].Lookups[ask.Host];
    const TExchangeResult& result = outcome.Result;
    // NXDOMAIN is an answer too: the host has no address.
    ask.Answered = result.Answered();
    // Both askers' answers merge into one list without duplicates. For example, the same address
    // from the own server and from the resolver is kept once.
    for (std::string& a : AddressesOf(result.Reply, ask.Type)) {
        if (std::find(h.Addresses.begin(), h.Addresses.end(), a) == h.Addresses.end()) {
            h.Addresses.push_back(std::move(a));
        }
    }
    // The first alias target seen is kept, whichever asker or type gave it.
    if (h.AliasTarget.empty()) {
        h.AliasTarget = AliasOf(result.Reply);
    }
}

void THostLookups::Settle() {
    // Questions come in pairs, A then AAAA; one server that answered both is enough.
    for (size_t n = 0; n + 1 < FAsks.size(); n += 2) {
        THostAddresses& h = FReports[FAsks[n].Report].Lookups[FAsks[n].Host];
        h.Answered = h.Answered || (FAsks[n].Answered && FAsks[n + 1].Answered);
    }
    std::set<std::string> found;
    for (const TServerReport& r : FReports) {
        for (size_t k = 0; k < r.Lookups.size(); ++k) {
            if (!r.Lookups[k].Addresses.empty()) {
                // The set is keyed by the comparable name, so spelling differences between servers
                // still match.
                found.insert(ComparableName(r.Hosts[k].Host));
            }
        }
    }
    for (TServerReport& r : FReports) {
        for (size_t k = 0; k < r.Lookups.size(); ++k) {
            THostAddresses& h = r.Lookups[k];
            // This is set only where this lookup found no address but some report's lookup of the
            // same name did.
            h.FoundElsewhere =
                h.Addresses.empty() && found.count(ComparableName(r.Hosts[k].Host)) > 0;
        }
    }
}
