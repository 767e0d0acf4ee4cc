/*
 * Defines the two tables that everything about options is built from. Each TOptionInfo row holds a
 * short letter (0 for none), a long name, a value name (nullptr for a switch), help text, an
 * action and optionally a completion kind. The action is either a handler that fills TOptions and
 * returns a usage problem, or a printer such as Usage. The help text and the getopt tables read
 * the rows in order, and a long-only option's getopt id comes from its row's position.
 */
#include "OptionParts.h"
#include "Options.h"
#include "Smtp.h"

#include <string>

// The options and exit statuses, one row each: the parser, the help, the manual page and the
// completion are made from these rows. The help texts that name a default are made from its
// constant once; the other rows are literals, so reading the table costs no allocation for them.

using namespace OptionParts;

// Built on the first call and kept for the program's life, so pointers into it, such as those
// RowOf returns, stay valid. Moving a long-only row changes its getopt id; the parser and the
// lookup both derive ids from the same positions, so they stay consistent.
const std::vector<TOptionInfo>& OptionTable() {
    static const std::vector<TOptionInfo> table = {
        {'t', "type", "TYPE", "record type, a number (1-65535) or a mnemonic (default MX)",
         [](const std::string& value, TOptions& options) -> TUsageProblem {
             // A number from 1 to 65535 is taken as the type itself, and anything else must be a
             // mnemonic; "0" fails the number range and falls to the mnemonic lookup.
             if (!ParseType(value, options.Type)) {
                 return Invalid("record type", value, "");
             }
             return std::nullopt;
         },
         TCompletion::RecordTypes},
        {0, "timeout", "MS", TimeoutHelp(),
         // 0 would end every exchange before its reply could come.
         [](const std::string& value, TOptions& options) {
             // The upper bound of 3600000 ms is one hour.
             return SetNumber(value, 1, 3600000, options.TimeoutMs, "time limit",
                              " for --timeout (milliseconds, 1 to 3600000)");
         }},
        {0, "tries", "N",
         "datagrams sent to a server that has not answered, at evenly spaced moments within "
         "the time limit, 1-10 (default 3; one with --pane)",
         [](const std::string& value, TOptions& options) {
             // SetNumber checks the value as a long within 1 to 10 before narrowing it to the
             // field's type.
             return SetNumber(value, 1, 10, options.Tries, "number of tries",
                              " for --tries (1 to 10)");
         }},
        {'j', "jobs", "N", JobsHelp(),
         [](const std::string& value, TOptions& options) {
             // Jobs is never set to 0 here, so ParseArguments reads 0 as "not given" and picks the
             // default, which depends on --pane.
             return SetNumber(value, 1, 65535, options.Jobs, "number of jobs", " (1 to 65535)");
         }},
        {'f', "servers-file", "FILE",
         "read the servers from FILE, one a line ('-': standard input; a regular file or a "
         "pipe, lines up to 4096 bytes, at most 1000000 servers); a # at the start of a line "
         "or after white space starts a comment",
         Keep<&TOptions::ServersFile>, TCompletion::FileNames},
        {0, "json", nullptr, "one JSON document instead of text", Switch<&TOptions::Json>},
        {0, "auth", nullptr,
         "find the domain's authoritative servers, ask each of them directly, show their "
         "answers first and compare every listed server against theirs",
         Switch<&TOptions::Auth>},
        {0, "auth-via", "SERVER",
         "find the authoritative servers through SERVER instead of the first listed one "
         "(implies --auth)",
         [](const std::string& value, TOptions& options) -> TUsageProblem {
             // Setting Auth here is what makes --auth-via imply --auth; the text as typed is kept
             // beside the parsed server.
             options.Auth = true;
             options.AuthVia = ParseServer(value);
             options.AuthViaText = value;
             return std::nullopt;
         }},
        {0, "expect", "LIST",
         "the mail hosts the domain should have, as 'HOST' or 'PREF HOST' separated by commas "
         "(a host without a preference takes any): the reference every server is compared "
         "with (MX only)",
         [](const std::string& value, TOptions& options) -> TUsageProblem {
             // ExpectGiven marks the option as given even when its value is empty, which an empty
             // Expect alone could not show; CombinationProblem checks it against --pane and the
             // record type.
             options.Expect = value;
             options.ExpectGiven = true;
             return std::nullopt;
         }},
        {0, "watch", nullptr,
         "ask again every --interval seconds until every server that answers gives the "
         "reference; print what changed, one line each, and the state after each round",
         Switch<&TOptions::Watch>},
        {0, "interval", "SECONDS", "time between the rounds of --watch, at least 1 (default 60)",
         [](const std::string& value, TOptions& options) {
             // Set before the value is checked: a bad value stops the parse with its own message
             // anyway, and a good one lets CombinationProblem demand --watch.
             options.IntervalGiven = true;
             return SetNumber(value, 1, 86400, options.IntervalS, "interval",
                              " for --interval (seconds, 1 to 86400)");
         }},
        {0, "until", "DURATION",
         "end --watch if it is not done by then, with the exit status of its last round (3 "
         "while a server differs, 1 if none ever answered): a number and a unit, s, m or h "
         "(90s, 45m, 2h)",
         [](const std::string& value, TOptions& options) -> TUsageProblem {
             // UntilS stays 0 unless a duration above zero parses, so CombinationProblem reads
             // UntilS > 0 as "--until given".
             if (!ParseDuration(value, options.UntilS)) {
                 return Invalid("duration", value,
                                " for --until (a number above zero and s, m or h: 90s, 45m, 2h)");
             }
             return std::nullopt;
         }},
        {0, "hosts", nullptr,
         "ask each server for the addresses of the mail hosts it gave (the 16 of lowest "
         "preference at most) and name the problems found (MX only)",
         Switch<&TOptions::Hosts>},
        {0, "mail", nullptr,
         "check the domain's whole mail set-up as every server sees it: MX with the checks of "
         "--hosts, then SPF (its include chain too), DMARC, MTA-STS (its policy too), TLS-RPT, "
         "the DKIM keys of --dkim and the TLSA records of the mail hosts; one verdict per kind "
         "and the problems found (MX only)",
         Switch<&TOptions::Mail>},
        {0, "dkim", "SELECTORS",
         "with --mail, the DKIM selectors whose keys to check, separated by commas (s1,s2)",
         [](const std::string& value, TOptions& options) -> TUsageProblem {
             // ParseSelectors splits on commas, checks, lower-cases and deduplicates; for a bad
             // selector its message follows the value, as in "invalid --dkim 'a..b': 'a..b' is no
             // selector (...)".
             std::string problem;
             if (!ParseSelectors(value, options.Selectors, problem)) {
                 return Invalid("--dkim", value, ": " + problem);
             }
             return std::nullopt;
         }},
        {0, "tls-ca", "FILE",
         "also trust the CA certificates in FILE (PEM) for tls:// and https:// servers, "
         "beside the system's trust store",
         Keep<&TOptions::TlsCa>},
        {0, "insecure", nullptr,
         "check no certificate of tls:// and https:// servers (chain, dates, name); said in "
         "the summary",
         Switch<&TOptions::Insecure>},
        // --dnssec: the answers validated here, from a trust anchor down.
        {0, "dnssec", nullptr,
         "validate each server's answer here, through that server: the DS and DNSKEY sets of "
         "every zone from the answer's signer up to the trust anchor; say secure, insecure, "
         "bogus (and why) or indeterminate per server, name a server whose AD bit claims what "
         "fails, and which keys each server still holds during a key rollover",
         Switch<&TOptions::Dnssec>},
        {0, "trust-anchor", "FILE",
         "with --dnssec, the trust anchors: DS or DNSKEY records in zone-file form (default "
         "/usr/share/dns/root.key)",
         Keep<&TOptions::TrustAnchor>},
        // --mail's conversations with the live mail hosts over SMTP.
        {0, "no-smtp", nullptr,
         "with --mail, do not connect to the mail hosts over SMTP (STARTTLS, certificates, "
         "DANE matching)",
         Switch<&TOptions::NoSmtp>},
        {0, "smtp-port", "N",
         "with --mail, the port the mail hosts are asked on (default 25), for tests and hosts "
         "behind a port forward",
         [](const std::string& value, TOptions& options) {
             // A separate flag, so that --smtp-port without --mail is caught even when the port
             // given equals the default.
             options.SmtpPortGiven = true;
             return SetNumber(value, 1, 65535, options.SmtpPort, "port",
                              " for --smtp-port (1 to 65535)");
         }},
        {0, "helo", "NAME",
         "with --mail, the name EHLO gives (default the machine's host name when it has a dot, "
         "else tarnelo.invalid)",
         [](const std::string& value, TOptions& options) -> TUsageProblem {
             // Accepted only when DefaultHeloName hands the value back unchanged; any other result
             // is refused as not a domain name with a dot.
             if (DefaultHeloName(value) != value) {
                 return Invalid("--helo", value, ": a domain name with a dot");
             }
             options.Helo = value;
             return std::nullopt;
         }},
        // Many domains in one run, and the outputs scripts and monitoring read.
        {0, "domains", "FILE",
         "check every domain of FILE (one a line, # comments; - for standard input) with the "
         "same options, all at once; every operand is then a SERVER",
         [](const std::string& value, TOptions& options) -> TUsageProblem {
             // An empty DomainsFile means "no list" in DomainsProblem and ParseArguments, so an
             // empty value must be refused here rather than silently turn into a one-domain run.
             if (value.empty()) {
                 return "--domains needs a file, or - for standard input";
             }
             options.DomainsFile = value;
             return std::nullopt;
         }},
        {0, "brief", nullptr, "one line per domain: who agrees on what, or what is wrong",
         Switch<&TOptions::Brief>},
        {0, "csv", nullptr, "CSV (RFC 4180) with a header row: one row per domain and kind",
         Switch<&TOptions::Csv>},
        {0, "no-header", nullptr, "with --csv, no header row (for outputs that are joined)",
         Switch<&TOptions::NoHeader>},
        {0, "nagios", nullptr,
         "a monitoring plugin's output: one status line with performance data, at most 20 "
         "lines of detail, exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN",
         Switch<&TOptions::Nagios>},
        {0, "pane", nullptr,
         "exactly the window's lookup and pane: one UDP datagram, IPv4, no EDNS, no TCP, the "
         "domain's bytes as they stand",
         Switch<&TOptions::Pane>},
        {'h', "help", nullptr, "show this help", Usage},
        {0, "version", nullptr, "show the version", Version},
    };
    return table;
}

// The rows are in the order the help prints them (0, 1, 3, 2), not by value.
const std::vector<TExitStatusInfo>& ExitStatusTable() {
    static const std::vector<TExitStatusInfo> table = {
        {0, "every server gave a usable reply and all agree"},
        {1, "a server gave no usable reply (standard error names it and why), and nothing "
            "else is wrong"},
        {3, "the servers disagree or differ from the reference (--expect, the authoritative "
            "answer, or the majority), there is no clear majority, the authoritative servers "
            "are out of sync or disagree, one is lame, the parent's delegation differs from the "
            "zone's NS set or glue, a checked mail host has a problem, the domain does not exist "
            "under --hosts or --mail, --mail found a problem, the zone's signatures are expired "
            "or not yet valid, or DNSSEC validation fails at a server; this outranks 1"},
        {2, "a usage error, an unreadable or empty server list, or a failure of the program "
            "itself (memory, threads, writing the output); this outranks every other"},
    };
    return table;
}
