/*
 * Runs one lookup from its arguments: ParseArguments, then CollectServers, then either the pane
 * view or RunComplete. RunComplete checks the domain and the order of the operands, fills
 * TProbeSettings from the options, readies the TLS module and DNSSEC, and then hands off to the
 * many-domains runner, the watch loop, or a single probe whose blocks go to a text or JSON writer.
 * Usage problems and set-up failures return early; memory and system errors caught around the run
 * end with status 2. RunLookup wraps the whole run as a plugin when the arguments ask for one.
 */
#include "Lookup.h"

#include "Blocks.h"
#include "ByteStrings.h"
#include "DnssecOptions.h"
#include "ExitStatus.h"
#include "Expectation.h"
#include "Idn.h"
#include "ManyDomains.h"
#include "NagiosOutput.h"
#include "Options.h"
#include "PaneLookup.h"
#include "Probe.h"
#include "Reply.h"
#include "Secure.h"
#include "ServerList.h"
#include "Servers.h"
#include "Watch.h"
#include "Writers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <ostream>
#include <system_error>
#include <utility>

namespace {

// Loads the TLS and HTTPS module when a server needs it, so that a bad --tls-ca file or a
// missing module is one clear error, not one per server.
TStop PrepareSecure(const TOptions& options, std::ostream& err) {
    // The settings are stored before any check below, so they are in place even when the module is
    // never loaded.
    SetSecureSettings({options.TlsCa, options.Insecure});
    // DKIM keys are read and the MTA-STS policy fetched through the module as well.
    const bool needed = options.AnySecure || !options.Selectors.empty() ||
                        (options.AuthVia && options.AuthVia->Kind != TChannelKind::Datagram);
    // The file is opened only to prove it can be read, even when no server needs the module, so a
    // bad path stops the run at once with status 2.
    if (!options.TlsCa.empty()) {
        std::FILE* f = std::fopen(options.TlsCa.c_str(), "r");
        if (f == nullptr) {
            err << Program << ": cannot read --tls-ca file " << PresentUtf8Text(options.TlsCa)
                << '\n';
            return 2;
        }
        std::fclose(f);
    }
    // Without a need, the module is not loaded and its absence is no error.
    if (!needed) {
        return std::nullopt;
    }
    std::string reason;
    // On a null module, reason holds the message shown.
    if (SecureModule(reason) == nullptr) {
        err << Program << ": " << PresentUtf8Text(reason) << '\n';
        return 2;
    }
    return std::nullopt;
}

// DOMAIN and SERVER the wrong way round: the domain is an address and the first server a name
// that does not resolve. Only then is that name looked up here, once more than the run will.
TUsageProblem SwappedOperands(const TOptions& options) {
    // scratch is big enough for either family; only whether inet_pton returns 1 matters.
    in6_addr scratch{};
    const bool address = ::inet_pton(AF_INET, options.Domain.c_str(), &scratch) == 1 ||
                         ::inet_pton(AF_INET6, options.Domain.c_str(), &scratch) == 1;
    // No hint is possible when the domain is a name or no server was given.
    if (!address || options.Servers.Empty()) {
        return std::nullopt;
    }
    const TServerEntry first = ParseServer(options.Servers[0]);
    TEndpoint endpoint;
    // A malformed or numeric first server, or one that resolves, is not the swapped case; the
    // lookup runs last, so it is paid only when every other sign already points to swapped
    // operands.
    if (!first.Valid || first.Numeric || ResolveServerText(options.Servers[0], endpoint)) {
        return std::nullopt;
    }
    return "the server '" + PresentUtf8Text(options.Servers[0]) + "' does not resolve and the " +
           "domain '" + PresentUtf8Text(options.Domain) +
           "' is an address: the domain comes first (" + Program + " DOMAIN SERVER...)";
}

int RunComplete(const TOptions& options, std::ostream& out, std::ostream& err,
                const TLookupTerminal& terminal) {
    TProbeSettings settings;
    std::string problem;
    // A list's domains are checked one by one, each in its place.
    const bool list = !options.DomainsFile.empty();
    // For a single domain CheckDomain writes the ASCII form into settings.Domain; with a list it
    // stays empty and each domain is checked by the many-domains runner.
    if (!list && !CheckDomain(options.Domain, settings.Domain, problem)) {
        return UsageError(err, problem);
    }
    if (const TUsageProblem swapped = list ? std::nullopt : SwappedOperands(options)) {
        return UsageError(err, *swapped);
    }
    // The root is written "." for the wire form; when the conversion fails DomainWire stays unset.
    if (std::string wire; TextToWireName(settings.Domain.empty() ? "." : settings.Domain, wire)) {
        settings.DomainWire = std::move(wire);
    }
    settings.Type = options.Type;
    settings.TimeoutMs = options.TimeoutMs;
    settings.Tries = options.Tries;
    settings.Jobs = static_cast<size_t>(options.Jobs);
    settings.Auth = options.Auth;
    settings.AuthVia = options.AuthVia;
    // The mail set-up includes the checks of the mail hosts.
    settings.Hosts = options.Hosts || options.Mail;
    settings.MailCheck = options.Mail;
    settings.Selectors = options.Selectors;
    // SMTP checks are on unless --no-smtp, with the port narrowed to 16 bits and the HELO name
    // given.
    settings.Smtp = {!options.NoSmtp, static_cast<uint16_t>(options.SmtpPort), options.Helo};
    // Only a single domain is refused here; each listed domain gets the same test in ManyDomains'
    // Checked.
    if (options.Mail && settings.Domain.empty() && !list) {
        return UsageError(err, "--mail needs a domain below the root");
    }
    if (const std::string tooLong = SelectorLengthProblem(options.Selectors, settings.Domain);
        !tooLong.empty()) {
        return UsageError(err, tooLong);
    }
    // The expectation is parsed only when --expect was given, and HasExpect set only after it
    // parsed.
    if (options.ExpectGiven) {
        if (!ParseExpectation(options.Expect, settings.Expect, problem)) {
            return UsageError(err, "invalid --expect '" + PresentUtf8Text(options.Expect) +
                                       "': " + problem);
        }
        settings.HasExpect = true;
    }

    TProgressLine progress(err, options.TimeoutMs);
    // Without a terminal no progress callback is set; the progress object is still passed on to
    // the runners.
    if (terminal.ErrIsTerminal) {
        settings.Progress = [&progress](size_t asked, size_t total, size_t done, size_t failed) {
            progress.Show(asked, total, done, failed);
        };
    }
    // These come after every usage check, so a usage error is reported before any module or DNSSEC
    // problem.
    if (const TStop stop = PrepareSecure(options, err)) {
        return *stop;
    }
    if (const TStop stop = PrepareDnssec(options, settings, err)) {
        return *stop;
    }
    // A list, --brief, --csv or --nagios goes to the many-domains runner, even for a single
    // domain.
    if (ManyDomainsOutput(options)) {
        return RunDomains(options, settings, out, err);
    }
    if (options.Watch) {
        return RunWatch(options, settings, progress, out, err, terminal.ErrIsTerminal);
    }
    const TServerLabels* labels = &options.Labels;
    const auto writer =
        options.Json ? MakeJsonWriter(options.Type, options.TimeoutMs, out, err, false, labels)
                     : MakeTextWriter(options.Type, options.TimeoutMs, out, err, labels);
    TBlocksInTurn blocks(*writer, progress);
    TFindings findings = RunProbe(settings, options.Servers, blocks);
    NoteHowAsked(findings, options.Insecure, settings.Hosts, options.TrustAnchor);
    // The progress line is cleared before the summary, so its last update does not stand among the
    // summary's lines.
    progress.Clear();
    writer->Summary(findings, options.Servers);
    // Finish receives the status derived from the findings and returns the run's exit status.
    return writer->Finish(options.Domain, ExitStatusOf(findings));
}

int RunLookupOnce(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const TLookupTerminal& terminal) {
    try {
        TOptions options;
        // A stop of 0 still ends with 2 when standard output cannot take what was written; the
        // flush brings that failure out.
        if (const TStop stop = ParseArguments(args, options, out, err)) {
            if (*stop == 0) {
                out.flush();
                if (!out) {
                    err << Program << ": cannot write to standard output\n";
                    return 2;
                }
            }
            return *stop;
        }
        if (const TStop stop = CollectServers(options, err)) {
            return *stop;
        }
        // The pane view takes no terminal information.
        return options.Pane ? RunPane(options, out, err) : RunComplete(options, out, err, terminal);
    } catch (const std::bad_alloc&) {
        err << Program << ": out of memory\n";
    } catch (const std::system_error& e) {
        err << Program << ": " << e.what() << '\n';
    }
    return 2;
}

} // namespace

int RunLookup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const TLookupTerminal& terminal) {
    // As a plugin, each run gets the streams RunAsPlugin hands it, with the same arguments.
    if (PluginAsked(args)) {
        return RunAsPlugin(args, out, err, [&](std::ostream& o, std::ostream& e) {
            return RunLookupOnce(args, o, e, terminal);
        });
    }
    return RunLookupOnce(args, out, err, terminal);
}
