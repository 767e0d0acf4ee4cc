/*
 * Turns a domain's findings into the process exit status, in a fixed order: any disagreement,
 * zone, DNSSEC, delegation, mail-kind or SMTP problem gives ExitDisagree; failing that, any
 * missing answer gives ExitNoAnswer; otherwise ExitAgree. Mail kinds other than MX add their own
 * disagreement and silent servers, while MX is judged through the summary findings.
 */
#include "ExitStatus.h"

#include "DnssecWords.h"

#include <algorithm>

namespace {

bool Disagreement(const TFindings& f) {
    return f.AuthoritativeDiffersFromExpected || !f.AuthDisagree.empty() || f.NoClearMajority ||
           !f.Differs.empty() || !f.Problems.empty() || !f.InSync || !f.Lame.empty() ||
           f.Dnssec.Expired || f.Dnssec.NotYetValid || !f.Dnssec.Bogus.empty() ||
           NxDomainIsProblem(f) || f.Delegation.Any() || DnssecValidationProblem(f);
}

// A kind beside MX: a kind is judged without --expect, so with a reference it disagrees
// exactly when it does not agree. MX's disagreement is the summary's own.
bool KindDisagrees(const TMailVerdict& v) {
    return v.Kind != TMailKind::Mx && (v.NoClearMajority || (v.HaveReference && !v.Agree));
}

bool KindUnanswered(const TMailVerdict& v) {
    return v.Kind != TMailKind::Mx && !v.NoAnswer.empty();
}

// A problem in any kind, MX included, gives ExitDisagree.
bool AnyProblem(const TMailVerdict& v) {
    return !v.HostProblems.empty() ||
           std::any_of(v.Findings.begin(), v.Findings.end(),
                       [](const TMailFinding& m) { return m.Level == TMailLevel::Problem; });
}

} // namespace

int ExitStatusOf(const TFindings& f) {
    const auto& kinds = f.MailVerdicts;
    if (Disagreement(f) || std::any_of(kinds.begin(), kinds.end(), KindDisagrees) ||
        std::any_of(kinds.begin(), kinds.end(), AnyProblem) || SmtpProblem(f.Smtp)) {
        return ExitDisagree;
    }
    if (f.AnyUnusable || std::any_of(kinds.begin(), kinds.end(), KindUnanswered) ||
        DnssecValidationUnanswered(f)) {
        return ExitNoAnswer;
    }
    return ExitAgree;
}

int PaneExitStatus(bool anyUnusable) {
    return anyUnusable ? ExitNoAnswer : ExitAgree;
}

int WatchExitStatus(int stopSignal, const TFindings& last) {
    // A watch stopped by a signal exits with 128 plus its number, so SIGINT (2) gives 130;
    // otherwise the last round's findings decide.
    return stopSignal != 0 ? 128 + stopSignal : ExitStatusOf(last);
}
