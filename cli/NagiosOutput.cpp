/*
 * Builds the monitoring-plugin output. TNagiosReport::Add folds each domain's outcome into a
 * status of 0, 1 or 2. It also keeps counts per status, named groups of failing domains and up to
 * 20 detail lines, and it holds the last added domain's brief line and counts. Render then writes
 * one status line with performance data, followed by the detail. RunAsPlugin wraps a whole run so
 * that one ending with no output and a nonzero status still prints an UNKNOWN line and exits with
 * NagiosUnknownStatus.
 */
#include "NagiosOutput.h"

#include "ByteStrings.h"
#include "ExitStatus.h"
#include "Findings.h"
#include "Options.h"
#include "RecordTypes.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

namespace {

// At most this many detail lines are kept over all domains together; matching lines after that are
// dropped.
constexpr size_t MaxDetail = 20;
// Names listed per group in the many-domain status line; further domains only add to "and N more".
constexpr size_t NamedDomains = 5;
// Indexed by the plugin status, which Add keeps in 0 to 2 and RunAsPlugin's UNKNOWN line uses as
// 3.
constexpr const char* StatusNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
// FGroups slot for a WARNING domain that has a mail finding at Warning level; it and SilentGroup
// share the array with states cast to size_t, so both must differ from every such state.
constexpr size_t WarningGroup = 6;
constexpr size_t SilentGroup = 7; // a server without an answer while the others agree

// A "|" would start the performance data, and a line break a line of detail.
std::string Plain(std::string text) {
    // "a|b\nc" becomes "a/b c".
    std::replace(text.begin(), text.end(), '|', '/');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// True when any mail verdict holds a finding at Warning level; with no verdicts it is false.
bool AnyWarning(const TFindings& f) {
    return std::any_of(f.MailVerdicts.begin(), f.MailVerdicts.end(), [](const TMailVerdict& v) {
        return std::any_of(v.Findings.begin(), v.Findings.end(),
                           [](const TMailFinding& m) { return m.Level == TMailLevel::Warning; });
    });
}

// The worst state among the domain's rows, the one the status line names it under.
TDomainState WorstState(const TDomainOutcome& outcome) {
    // Starts at Ok, and states ranked 0 (Ok and any not listed) never replace it, so rows of only
    // such states count as Ok; rows NoAnswer (2) and Differs (4) give Differs.
    TDomainState worst = TDomainState::Ok;
    const auto rank = [](TDomainState s) {
        switch (s) {
        case TDomainState::InvalidDomain:
            return 6;
        case TDomainState::NoClearMajority:
            return 5;
        case TDomainState::Differs:
            return 4;
        case TDomainState::Problem:
            return 3;
        case TDomainState::NoAnswer:
            return 2;
        default:
            return 0;
        }
    };
    for (const TKindRow& row : KindRows(outcome, DnsProtocol::TypeMX)) {
        if (rank(row.State) > rank(worst)) {
            worst = row.State;
        }
    }
    return worst;
}

// Verb phrase for a group in the status line, singular when the group holds one domain;
// WarningGroup and any unmatched slot fall to the warnings wording.
const char* GroupWords(size_t group, bool one) {
    switch (static_cast<TDomainState>(group)) {
    case TDomainState::Differs:
        return one ? "differs" : "differ";
    case TDomainState::NoClearMajority:
        return one ? "has no clear majority" : "have no clear majority";
    case TDomainState::NoAnswer:
        return one ? "got no answer" : "got no answer";
    case TDomainState::Problem:
        return one ? "has a problem" : "have a problem";
    case TDomainState::InvalidDomain:
        return one ? "is invalid" : "are invalid";
    default:
        return group == SilentGroup
                   ? (one ? "has a server without an answer" : "have a server without an answer")
               : one ? "has warnings"
                     : "have warnings";
    }
}

// Plugin form label=value[unit];warn;crit;min;max with warn and crit empty and min 0: Perf("ok",
// 3, "", 5) gives "ok=3;;;0;5", and without max "rtt_max=12ms;;;0".
std::string Perf(const std::string& label, size_t value, const std::string& unit,
                 std::optional<size_t> max) {
    return label + "=" + std::to_string(value) + unit + ";;;0" +
           (max ? ";" + std::to_string(*max) : std::string());
}

} // namespace

std::string NagiosService(uint16_t type, bool mail) {
    return std::string("TARNELO-") + (mail ? "MAIL" : RecordTypeName(type));
}

std::string NagiosUnknown(const std::string& service, const std::string& message) {
    return service + " UNKNOWN - " + Plain(message) + "\n";
}

void TNagiosReport::Add(const TDomainOutcome& outcome, std::string brief) {
    const TFindings& f = outcome.Findings;
    int status = 0;
    const TDomainState state = outcome.Invalid ? TDomainState::InvalidDomain : WorstState(outcome);
    // CRITICAL for an invalid domain, a disagreeing exit status, no answer groups at all, or a
    // worst row state other than Ok and NoAnswer; otherwise WARNING for a no-answer exit status or
    // a mail warning; otherwise OK, which joins no group.
    if (outcome.Invalid || outcome.Status == ExitDisagree || f.Groups.empty() ||
        (state != TDomainState::Ok && state != TDomainState::NoAnswer)) {
        status = 2;
    } else if (outcome.Status == ExitNoAnswer || AnyWarning(f)) {
        status = 1;
    }
    ++FDomains;
    ++FByStatus[status];
    FWorst = std::max(FWorst, status);
    FRttMaxMs = std::max(FRttMaxMs, outcome.RttMaxMs);
    // A WARNING domain is grouped by its cause: WarningGroup when it has a mail warning, else
    // SilentGroup; the other statuses go by their state.
    const size_t group = status != 1     ? static_cast<size_t>(state)
                         : AnyWarning(f) ? WarningGroup
                                         : SilentGroup;
    if (status != 0) {
        TGroup& g = FGroups[group];
        // Count keeps rising past NamedDomains so Render can say how many more there are.
        if (g.Count++ < NamedDomains) {
            g.Names.push_back(PresentUtf8Text(outcome.Given));
        }
    }
    // Overwritten on each call: a one-domain render shows the last domain added.
    FBrief = std::move(brief);
    if (!FBrief.empty() && FBrief.back() == '\n') {
        FBrief.pop_back();
    }
    FAgree = f.Groups.empty() ? 0 : f.Agreeing;
    FServers = f.Listed;
    // Clamped so that more silent servers than listed ones gives 0, not a wrapped size_t.
    FAnswering = f.Listed - std::min(f.Listed, f.NoAnswer.size());
    FStaleForS = f.StaleForS;
    std::istringstream lines(outcome.Summary);
    // Only the Differs, No answer and Problem lines of the text summary become detail, and reading
    // stops once MaxDetail lines are held over all domains.
    for (std::string line; FDetail.size() < MaxDetail && std::getline(lines, line);) {
        if (line.rfind("Differs: ", 0) == 0 || line.rfind("No answer: ", 0) == 0 ||
            line.rfind("Problem: ", 0) == 0) {
            FDetail.emplace_back(PresentUtf8Text(outcome.Given), Plain(line));
        }
    }
}

std::string TNagiosReport::Render(bool many) const {
    std::string text;
    if (!many) {
        text = Plain(FBrief);
    } else if (FWorst == 0) {
        text = std::to_string(FDomains) + " of " + std::to_string(FDomains) + " domains agree";
    } else {
        // Groups print in this fixed order, each as "2 of 7 domains differ: a.example, b.example",
        // with "and 3 more" once a group passes five names, joined by "; ".
        const size_t order[] = {static_cast<size_t>(TDomainState::Differs),
                                static_cast<size_t>(TDomainState::NoClearMajority),
                                static_cast<size_t>(TDomainState::Problem),
                                static_cast<size_t>(TDomainState::NoAnswer),
                                static_cast<size_t>(TDomainState::InvalidDomain),
                                WarningGroup,
                                SilentGroup};
        for (const size_t group : order) {
            const TGroup& g = FGroups[group];
            if (g.Count == 0) {
                continue;
            }
            std::string names;
            for (const std::string& n : g.Names) {
                names += (names.empty() ? "" : ", ") + n;
            }
            if (g.Count > g.Names.size()) {
                names += " and " + std::to_string(g.Count - g.Names.size()) + " more";
            }
            text += (text.empty() ? "" : "; ") + std::to_string(g.Count) + " of " +
                    std::to_string(FDomains) + " domains " + GroupWords(group, g.Count == 1) +
                    ": " + Plain(names);
        }
    }
    std::string out = FService + " " + StatusNames[FWorst] + " - " + text + " | ";
    // Rounded up to whole milliseconds, so 0.2 ms reports as 1ms.
    const auto rtt = static_cast<size_t>(std::ceil(FRttMaxMs));
    // Many domains report how many are OK, WARNING and CRITICAL out of all of them; one domain
    // reports agreeing and answering servers out of those listed, plus its stale_for_s seconds.
    if (many) {
        out += Perf("ok", FByStatus[0], "", FDomains) + " " +
               Perf("warning", FByStatus[1], "", FDomains) + " " +
               Perf("critical", FByStatus[2], "", FDomains);
    } else {
        out += Perf("agree", FAgree, "", FServers) + " " +
               Perf("answering", FAnswering, "", FServers) + " " +
               Perf("stale_for_s", FStaleForS, "s", std::nullopt);
    }
    out += " " + Perf("rtt_max", rtt, "ms", std::nullopt) + "\n";
    for (const auto& [domain, line] : FDetail) {
        // Under many, each detail line is prefixed by its domain, since the status line sums up
        // several.
        out += (many ? domain + ": " : std::string()) + line + "\n";
    }
    return out;
}

// Stops at "--" so an operand spelled --nagios after it does not count; args[0] is the program.
bool PluginAsked(const std::vector<std::string>& args) {
    for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--nagios") {
            return true;
        }
    }
    return false;
}

int RunAsPlugin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const std::function<int(std::ostream&, std::ostream&)>& run) {
    std::ostringstream said;
    std::ostringstream problems;
    // The run writes into buffers so that its output can be replaced when it ends without a status
    // line.
    const int status = run(said, problems);
    const std::string text = problems.str();
    err << text;
    // Anything printed, or a clean status, is passed on as is, with the run's own status.
    if (!said.str().empty() || status == 0) {
        out << said.str();
        out.flush();
        return status;
    }
    // The service as far as the options could be read.
    TOptions options;
    // Parsed again only for the type and --mail that name the service; the result and the messages
    // are discarded, and options read before a usage error are still set.
    std::ostringstream unused;
    (void)ParseArguments(args, options, unused, unused);
    // What stopped the run is its last word of its own on standard error.
    const std::string program = std::string(Program) + ": ";
    std::string message;
    std::istringstream lines(text);
    // The last line that starts with the program's name wins, so a line "PROGRAM: missing DOMAIN"
    // gives "missing DOMAIN".
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(program, 0) == 0) {
            message = line.substr(program.size());
        }
    }
    out << NagiosUnknown(NagiosService(options.Type, options.Mail),
                         message.empty() ? "the run could not start" : message);
    out.flush();
    return NagiosUnknownStatus;
}
