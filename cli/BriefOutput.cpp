/*
 * Builds the one-line brief summary of a domain's outcome. BriefLine takes the state of the first
 * row from KindRows and turns it into a sentence about silent servers, a split vote, differing
 * servers or a problem. Under mail checking, a mail kind other than MX can still report its own
 * problem, split or difference when the first row's state did not decide the line. Named caps each
 * server list at five names plus a count, FirstProblem lifts the first "Problem: " line out of the
 * text summary, and Agreement writes the default line.
 */
#include "ByteStrings.h"
#include "CodePage.h"
#include "DomainRows.h"
#include "Findings.h"
#include "Kinds.h"
#include "Words.h"
#include "Writers.h"

#include <algorithm>
#include <sstream>

namespace {

// The first few servers, and how many more.
std::string Named(const std::vector<uint32_t>& indexes, const TCompactStrings& servers,
                  const TServerLabels* labels) {
    // Five names at most: with 8 indexes the result is five names followed by " and 3 more".
    constexpr size_t Shown = 5;
    std::string out;
    for (size_t i = 0; i < indexes.size() && i < Shown; ++i) {
        out += (i == 0 ? "" : ", ") + ListedServerName(servers, labels, indexes[i]);
    }
    if (indexes.size() > Shown) {
        out += " and " + std::to_string(indexes.size() - Shown) + " more";
    }
    return out;
}

// The first problem the text summary says, with how many more there are.
std::string FirstProblem(const TDomainOutcome& outcome) {
    std::vector<std::string> lines;
    std::istringstream in(outcome.Summary);
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 only tests whether the line starts with the prefix.
        if (line.rfind("Problem: ", 0) == 0) {
            lines.push_back(line);
        }
    }
    const TFindings& f = outcome.Findings;
    // When the summary holds no Problem line, one is made from the findings, so the brief line is
    // never left without a reason.
    if (lines.empty()) {
        lines.push_back(f.AuthoritativeUnusable
                            ? "Problem: no authoritative answer: " + AuthorityProblem(f)
                            : "Problem: see the full output");
    }
    // With three Problem lines, the first is returned followed by " (and 2 more)".
    return lines.front() +
           (lines.size() > 1 ? " (and " + std::to_string(lines.size() - 1) + " more)" : "");
}

std::string Agreement(const TFindings& f) {
    const std::string what = f.Mail ? "mail hosts" : "records";
    return std::to_string(f.Agreeing) + " of " + std::to_string(f.Listed) + " servers agree; " +
           ShownAnswer(f.Reference, what);
}

} // namespace

std::string BriefLine(const TDomainOutcome& outcome, uint16_t type, const TCompactStrings& servers,
                      const TServerLabels* labels) {
    // Every line starts with the given name shown as UTF-8 and ": ", and ends in a newline.
    const std::string domain = PresentUtf8Text(outcome.Given) + ": ";
    if (outcome.Invalid) {
        return domain + "invalid domain: " + outcome.Why + "\n";
    }
    const TFindings& f = outcome.Findings;
    std::vector<uint32_t> noAnswer;
    for (const auto& n : f.NoAnswer) {
        noAnswer.push_back(n.Index);
    }
    // This no-answer tail is appended only to the Differs line and to the final agreement line.
    const std::string none =
        noAnswer.empty() ? std::string() : "; no answer from " + Named(noAnswer, servers, labels);
    // Only the first row from KindRows decides the case, and front() needs at least one row.
    switch (KindRows(outcome, type).front().State) {
    case TDomainState::NoAnswer:
        if (f.Groups.empty()) {
            // Both counts are Listed, because no server answered at all.
            return domain + "No answer from " + std::to_string(f.Listed) + " of " +
                   std::to_string(f.Listed) + " servers\n";
        }
        // A NoAnswer state with answer groups present falls through to the mail checks and the
        // agreement line, not the all-silent message.
        break;
    case TDomainState::NoClearMajority:
        return domain + "No clear majority: " + std::to_string(f.Groups.size()) +
               " answers among " + std::to_string(f.Listed) + " servers, the largest given by " +
               std::to_string(f.LargestGroup) + " each\n";
    case TDomainState::Differs: {
        std::vector<uint32_t> who;
        for (const auto& d : f.Differs) {
            who.push_back(d.Index);
        }
        std::string line = domain + std::to_string(f.Agreeing) + " of " + std::to_string(f.Listed) +
                           " servers agree";
        // An empty Differs list under a Differs state is reported as disagreement among the
        // authoritative servers.
        if (!who.empty()) {
            line += "; " + Named(who, servers, labels) + (who.size() == 1 ? " differs" : " differ");
            // The cache note is added only when some stale time remains.
            line += f.StaleForS > 0 ? " (cached for up to " + Duration(f.StaleForS) + " more)" : "";
        } else {
            line += "; the authoritative servers disagree";
        }
        return line + none + "\n";
    }
    case TDomainState::Problem:
        return domain + FirstProblem(outcome) + "\n";
    default:
        break;
    }
    // Under --mail a kind beside MX may be what is wrong.
    for (const TMailVerdict& v : f.MailVerdicts) {
        // MX is counted as Ok here, so only the other mail kinds can change the line.
        const TDomainState state =
            v.Kind == TMailKind::Mx ? TDomainState::Ok : KindState(v, f.Listed);
        // The first kind in MailVerdicts order that is in a Problem, NoClearMajority or Differs
        // state decides the line, and later kinds are not looked at.
        if (state == TDomainState::Problem) {
            return domain + FirstProblem(outcome) + "\n";
        }
        if (state == TDomainState::NoClearMajority) {
            return domain + MailKindName(v.Kind) + ": no clear majority among " +
                   std::to_string(f.Listed) + " servers\n";
        }
        if (state == TDomainState::Differs) {
            std::vector<uint32_t> who;
            for (const auto& d : v.Differs) {
                who.push_back(d.Index);
            }
            return domain + MailKindName(v.Kind) + ": " + std::to_string(v.Agreeing) + " of " +
                   std::to_string(f.Listed) + " servers agree" +
                   (who.empty() ? std::string()
                                : "; " + Named(who, servers, labels) +
                                      (who.size() == 1 ? " differs" : " differ")) +
                   (v.StaleForS > 0 ? " (cached for up to " + Duration(v.StaleForS) + " more)"
                                    : "") +
                   "\n";
        }
    }
    // Reached for Ok, for NoAnswer with groups, and for any other state when no mail kind objects.
    return domain + Agreement(f) + none + "\n";
}
