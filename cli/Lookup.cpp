#include "Lookup.h"

#include "Authority.h"
#include "DnsProtocol.h"
#include "EventLoop.h"
#include "MailServers.h"
#include "Options.h"
#include "Output.h"
#include "PaneLookup.h"
#include "Servers.h"
#include "Summary.h"
#include "Verdict.h"

#include <idn2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <system_error>

namespace {

// The domain as it goes out: non-ASCII letters become the A-label (UTS #46, non-transitional).
bool DomainToAscii(const std::string& domain, std::string& ascii, std::string& problem) {
    if (std::all_of(domain.begin(), domain.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        ascii = domain;
        return true;
    }
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
        problem = idn2_strerror(rc);
        return false;
    }
    ascii = out;
    idn2_free(out);
    return true;
}

std::string ExchangeStatusName(TExchangeStatus status) {
    switch (status) {
    case TExchangeStatus::Ok:
        return "ok";
    case TExchangeStatus::TimedOut:
        return "timeout";
    case TExchangeStatus::ErrorRcode:
        return "rcode";
    case TExchangeStatus::TooShort:
        return "short";
    case TExchangeStatus::Truncated:
        return "truncated";
    case TExchangeStatus::Malformed:
        return "malformed";
    case TExchangeStatus::Unresolved:
        return "unresolved";
    case TExchangeStatus::SocketError:
        return "error";
    }
    return "error";
}

TServerReport ReportOf(const TOptions& options, const std::string& server,
                       const TExchangeRequest& request, TExchangeOutcome&& outcome) {
    TServerReport r;
    r.Server = server;
    if (request.Resolved) {
        r.Address = request.Server.Text();
    }
    r.Status = ExchangeStatusName(outcome.Status);
    r.Rcode = outcome.Rcode;
    r.RoundTripMs = outcome.RoundTripMs;
    r.Transport = outcome.OverTcp ? "tcp" : "udp";
    r.Usable = outcome.Status == TExchangeStatus::Ok;
    r.Why = WhyText(r.Status, r.Rcode, options.TimeoutMs, outcome.Error);
    if (options.Type == DnsProtocol::TypeMX &&
        (outcome.Status == TExchangeStatus::Ok || outcome.Status == TExchangeStatus::Truncated)) {
        TStringList lines;
        for (const std::string& l : outcome.Lines) {
            lines.Add(l);
        }
        TStringList hosts;
        AppendMailHosts(lines, hosts);
        r.Lines = hosts.Items();
        r.SortedLines = lines.Items();
    } else {
        r.Lines = std::move(outcome.Lines);
    }
    return r;
}

// Asks every mail host of every usable MX answer for its addresses, of the server that gave
// the answer, all at once.
void CheckHosts(const TOptions& options, const std::vector<TExchangeRequest>& servers,
                std::vector<TServerReport>& reports) {
    struct TAsk {
        size_t Report;
        size_t Line;
    };
    std::vector<TExchangeRequest> requests;
    std::vector<TAsk> asks;
    for (size_t i = 0; i < reports.size(); ++i) {
        TServerReport& r = reports[i];
        r.Hosts.assign(r.Lines.size(), THostAddresses{});
        if (!r.Usable) {
            continue;
        }
        for (size_t k = 0; k < r.Lines.size(); ++k) {
            // The root names no host, and an address literal is a problem of its own.
            if (ComparableName(r.Lines[k]).empty() || IsAddressLiteral(r.Lines[k])) {
                continue;
            }
            r.Hosts[k].Asked = true;
            for (const uint16_t type :
                 {uint16_t{DnsProtocol::TypeA}, uint16_t{DnsProtocol::TypeAAAA}}) {
                TExchangeRequest q = servers[i];
                q.Name = r.Lines[k];
                q.Type = type;
                q.KeepReply = true;
                q.NameAsIs = true;
                requests.push_back(q);
                asks.push_back({i, k});
            }
        }
    }
    TLoopSettings settings;
    settings.TimeoutMs = options.TimeoutMs;
    settings.MaxInFlight = std::min(static_cast<size_t>(options.Jobs), DescriptorBudget());
    std::vector<bool> answered(requests.size(), false);
    RunExchanges(requests, settings, [&](size_t n, TExchangeOutcome&& o) {
        THostAddresses& h = reports[asks[n].Report].Hosts[asks[n].Line];
        const std::string& host = requests[n].Name;
        // NXDOMAIN is an answer too: the host has no address.
        answered[n] = o.Status == TExchangeStatus::Ok ||
                      (o.Status == TExchangeStatus::ErrorRcode && o.Rcode == 3);
        for (std::string& a : ReplyAddresses(o.Reply, host, requests[n].Type)) {
            h.Addresses.push_back(std::move(a));
        }
        if (h.AliasTarget.empty()) {
            h.AliasTarget = ReplyAlias(o.Reply, host);
        }
    });
    for (size_t n = 0; n + 1 < requests.size(); n += 2) {
        reports[asks[n].Report].Hosts[asks[n].Line].Answered = answered[n] && answered[n + 1];
    }
}

int RunComplete(const TOptions& options, std::ostream& out, std::ostream& err,
                const TLookupTerminal& terminal) {
    std::string domain;
    std::string problem;
    if (!DomainToAscii(options.Domain, domain, problem)) {
        return UsageError(err, "invalid domain name '" + options.Domain + "': " + problem);
    }
    const size_t n = options.Servers.size();
    std::vector<TExchangeRequest> requests(n);
    for (TExchangeRequest& r : requests) {
        r.Name = domain;
        r.Type = options.Type;
    }
    ResolveAll(options.Servers, requests);

    // The authoritative servers are asked with the listed ones, recursion not desired.
    TAuthority authority;
    bool authorityFound = false;
    if (options.Auth) {
        std::vector<TExchangeRequest> via(1);
        if (!options.AuthVia.empty()) {
            ResolveAll({options.AuthVia}, via);
        } else {
            via[0] = requests[0];
        }
        if (!via[0].Resolved) {
            authority.Problem = "the server to find them through does not resolve";
        } else {
            authority = FindAuthority(domain, via[0].Server, options.TimeoutMs);
        }
        authorityFound = !authority.Servers.empty();
        for (const TAuthServer& a : authority.Servers) {
            TExchangeRequest r;
            r.Server = a.Address;
            r.Resolved = a.HasAddress;
            r.Name = domain;
            r.Type = options.Type;
            r.RecursionDesired = false;
            requests.push_back(r);
        }
    }

    const bool mail = options.Type == DnsProtocol::TypeMX;
    // Blocks stream as they come unless something must be known first.
    const bool stream = !options.Auth && !options.Hosts;
    TReportWriter printer(options.Json, options.Type, out, err, stream ? n : 0);
    std::vector<TServerReport> reports(requests.size());
    TLoopSettings settings;
    settings.TimeoutMs = options.TimeoutMs;
    settings.MaxInFlight = std::min(static_cast<size_t>(options.Jobs), DescriptorBudget());
    const auto started = std::chrono::steady_clock::now();
    bool progressShown = false;
    if (terminal.ErrIsTerminal) {
        settings.Progress = [&](size_t asked, size_t done, size_t failed) {
            const auto elapsed = std::chrono::steady_clock::now() - started;
            if (elapsed < std::chrono::seconds(1)) {
                return;
            }
            err << "\r" << Program << ": asked " << asked << " of " << requests.size()
                << ", answered " << done - failed << ", failed " << failed;
            if (asked == requests.size()) {
                const double leftS =
                    std::max(0.0, options.TimeoutMs / 1000.0 -
                                      std::chrono::duration<double>(elapsed).count());
                char left[32];
                std::snprintf(left, sizeof left, "%.1f", leftS);
                err << ", at most " << left << " s left";
            }
            err << "\033[K" << std::flush;
            progressShown = true;
        };
    }
    RunExchanges(requests, settings, [&](size_t i, TExchangeOutcome&& outcome) {
        const std::string name = i < n ? options.Servers[i] : authority.Servers[i - n].Name;
        TServerReport r = ReportOf(options, name, requests[i], std::move(outcome));
        if (i >= n) {
            r.Authoritative = true;
            if (!authority.Servers[i - n].HasAddress) {
                r.Status = "unresolved";
                r.Why = "the authoritative server has no address";
            }
        }
        if (progressShown) {
            err << "\r\033[K";
            progressShown = false;
        }
        if (stream) {
            TServerReport copy = r;
            printer.Add(i, std::move(copy));
        }
        reports[i] = std::move(r);
    });
    if (progressShown) {
        err << "\r\033[K" << std::flush;
    }
    if (options.Hosts) {
        CheckHosts(options, requests, reports);
    }

    TSummaryInput summary;
    summary.Reports = &reports;
    summary.Listed = n;
    summary.Mail = mail;
    summary.Auth = options.Auth;
    summary.AuthorityFound = authorityFound;
    summary.AuthorityProblem = authority.Problem;
    summary.Zone = authority.Zone;
    summary.TimeoutMs = options.TimeoutMs;
    return FinishWithSummary(options, err, printer, summary, options.Domain);
}

} // namespace

int RunLookup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const TLookupTerminal& terminal) {
    try {
        TOptions options;
        if (const int status = ParseArguments(args, options, out, err); status >= 0) {
            if (status == 0) {
                out.flush();
                if (!out) {
                    err << Program << ": cannot write to standard output\n";
                    return 2;
                }
            }
            return status;
        }
        if (const int status = CollectServers(options, err); status >= 0) {
            return status;
        }
        return options.Pane ? RunPane(options, out, err) : RunComplete(options, out, err, terminal);
    } catch (const std::bad_alloc&) {
        err << Program << ": out of memory\n";
    } catch (const std::system_error& e) {
        err << Program << ": " << e.what() << '\n';
    }
    return 2;
}
