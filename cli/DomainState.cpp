/*
 * Turns one domain's findings into the per-kind rows and states that the script outputs print.
 * RowsOf picks the shape: an invalid domain gets one InvalidDomain row, a plain run one
 * SummaryRow, and a --mail run one VerdictRow per mail verdict, so there is always at least one
 * row. KindRows then squares the rows with the exit status the run gave, putting anything the
 * status counts but no row shows on the first row. SummaryState and KindState test in the same
 * order: nothing answered, no clear majority, differs, problem, then ok or no answer.
 */
#include "DomainRows.h"

#include "CodePage.h"
#include "ExitStatus.h"
#include "Findings.h"
#include "Kinds.h"
#include "RecordTypes.h"
#include "Words.h"

#include <algorithm>

const char* DomainStateName(TDomainState state) {
    switch (state) {
    case TDomainState::Ok:
        return "ok";
    case TDomainState::Differs:
        return "differs";
    case TDomainState::NoClearMajority:
        return "no-clear-majority";
    case TDomainState::NoAnswer:
        return "no-answer";
    case TDomainState::Problem:
        return "problem";
    case TDomainState::InvalidDomain:
        return "invalid-domain";
    }
    // A value outside the six enumerators falls through the switch and is named "problem".
    return "problem";
}

namespace {

// What the exit status counts as a problem beside the servers' answers: the zone's servers,
// DNSSEC, the mail hosts.
bool ZoneOrHostProblem(const TFindings& f) {
    // SummaryState asks this only after its disagreement tests, so a domain whose servers differ
    // stays Differs even when one of these zone, DNSSEC or host checks also fails.
    return !f.Problems.empty() || !f.InSync || !f.Lame.empty() || f.Dnssec.Expired ||
           f.Dnssec.NotYetValid || !f.Dnssec.Bogus.empty() || NxDomainIsProblem(f) ||
           f.Delegation.Any() || f.AuthoritativeUnusable;
}

} // namespace

// Order decides the state: nobody answering (with servers listed) beats everything, then no
// majority, then disagreement, then problems. A kind with some answers, no problems and a silent
// server ends as NoAnswer: 3 listed, 2 agreeing, 1 in NoAnswer gives NoAnswer, not Ok. With listed
// 0 the first test is skipped.
TDomainState KindState(const TMailVerdict& v, size_t listed) {
    const bool problem =
        !v.HostProblems.empty() ||
        std::any_of(v.Findings.begin(), v.Findings.end(),
                    [](const TMailFinding& m) { return m.Level == TMailLevel::Problem; });
    if (v.Answering == 0 && listed > 0) {
        return TDomainState::NoAnswer;
    }
    if (v.NoClearMajority) {
        return TDomainState::NoClearMajority;
    }
    if (!v.Differs.empty() || !v.AuthDisagree.empty() || (v.HaveReference && !v.Agree)) {
        return TDomainState::Differs;
    }
    if (problem) {
        return TDomainState::Problem;
    }
    return v.NoAnswer.empty() ? TDomainState::Ok : TDomainState::NoAnswer;
}

namespace {

std::vector<std::string> ReferenceOf(const TFindings& f) {
    std::vector<std::string> out;
    // An NXDOMAIN domain or one with no reference leaves the row's Reference empty.
    if (f.HaveReference && !f.NxDomain) {
        for (const TRecord& r : f.Reference) {
            out.push_back(AnsiToUtf8(RecordText(r)));
        }
    }
    return out;
}

TKindRow SummaryRow(const TFindings& f, uint16_t type) {
    TKindRow row;
    row.Kind = AsciiLower(RecordTypeName(type));
    row.State = SummaryState(f);
    // With no groups Agreeing is not read and the row says 0 agree.
    row.Agree = f.Groups.empty() ? 0 : f.Agreeing;
    row.Servers = f.Listed;
    // min keeps the subtraction from wrapping: Listed 3 with 1 silent gives Answering 2, and a
    // NoAnswer list longer than Listed gives 0.
    row.Answering = f.Listed - std::min(f.Listed, f.NoAnswer.size());
    row.Reference = ReferenceOf(f);
    for (const auto& d : f.Differs) {
        row.Differs.push_back(d.Index);
    }
    row.StaleForS = f.StaleForS;
    // When the check list is empty but a zone or host check failed, one problem is counted, so a
    // Problem row never shows 0 problems: Lame non-empty and Problems empty gives 1.
    row.Problems = f.Problems.size() + (ZoneOrHostProblem(f) && f.Problems.empty() ? 1 : 0);
    if (f.NxDomain) {
        row.Codes.push_back(type == DnsProtocol::TypeMX ? "mx-nxdomain" : "nxdomain");
    }
    if (f.NullMx) {
        row.Codes.push_back("mx-null");
    }
    return row;
}

TKindRow VerdictRow(const TMailVerdict& v, const TFindings& f) {
    TKindRow row;
    row.Kind = MailKindKey(v.Kind);
    // The MX kind starts from the summary's state; only when that is Ok does the MX verdict's own
    // state (its findings, host problems, silent servers) decide. Other kinds go by KindState with
    // the listed count.
    row.State = v.Kind == TMailKind::Mx ? SummaryState(f) : KindState(v, f.Listed);
    if (v.Kind == TMailKind::Mx && row.State == TDomainState::Ok) {
        row.State = KindState(v, f.Listed);
    }
    row.Agree = v.Agreeing;
    row.Answering = v.Answering;
    row.Servers = f.Listed;
    for (const std::string& t : v.Reference) {
        row.Reference.push_back(AnsiToUtf8(t));
    }
    for (const auto& d : v.Differs) {
        row.Differs.push_back(d.Index);
    }
    row.StaleForS = v.StaleForS;
    // Only the findings ShownFindings returns are counted; their codes are kept once each, in
    // first-seen order.
    for (const TMailFinding& m : ShownFindings(v)) {
        row.Problems += m.Level == TMailLevel::Problem ? 1 : 0;
        row.Warnings += m.Level == TMailLevel::Warning ? 1 : 0;
        if (!m.Code.empty() &&
            std::find(row.Codes.begin(), row.Codes.end(), m.Code) == row.Codes.end()) {
            row.Codes.push_back(m.Code);
        }
    }
    return row;
}

} // namespace

TDomainState SummaryState(const TFindings& f) {
    if (f.Groups.empty()) {
        return TDomainState::NoAnswer;
    }
    if (f.NoClearMajority) {
        return TDomainState::NoClearMajority;
    }
    if (!f.Differs.empty() || !f.AuthDisagree.empty() || f.AuthoritativeDiffersFromExpected) {
        return TDomainState::Differs;
    }
    if (ZoneOrHostProblem(f)) {
        return TDomainState::Problem;
    }
    return f.AnyUnusable ? TDomainState::NoAnswer : TDomainState::Ok;
}

namespace {

std::vector<TKindRow> RowsOf(const TDomainOutcome& outcome, uint16_t type) {
    const TFindings& f = outcome.Findings;
    if (outcome.Invalid) {
        TKindRow row;
        row.Kind = AsciiLower(RecordTypeName(type));
        row.State = TDomainState::InvalidDomain;
        // An invalid domain's row counts one problem and carries its reason as the only code.
        row.Problems = 1;
        row.Codes.push_back(outcome.Why);
        return {row};
    }
    if (f.MailVerdicts.empty()) {
        return {SummaryRow(f, type)};
    }
    std::vector<TKindRow> rows;
    for (const TMailVerdict& v : f.MailVerdicts) {
        rows.push_back(VerdictRow(v, f));
    }
    return rows;
}

} // namespace

std::vector<TKindRow> KindRows(const TDomainOutcome& outcome, uint16_t type) {
    std::vector<TKindRow> rows = RowsOf(outcome, type);
    // What the exit status counts and no row says (a check the rows do not read, DNSSEC's or
    // the live hosts', say) is the summary's row's: a problem, or a missing answer.
    const bool wrong = std::any_of(rows.begin(), rows.end(), [](const TKindRow& r) {
        return r.State != TDomainState::Ok && r.State != TDomainState::NoAnswer;
    });
    const bool silent = std::any_of(rows.begin(), rows.end(),
                                    [](const TKindRow& r) { return r.State != TDomainState::Ok; });
    // wrong means some row already shows a disagreement or problem; silent means some row is not
    // Ok. When the status says disagree and no row shows it, the first row becomes Problem with at
    // least one problem; when the status says no answer and every row is Ok, the first row becomes
    // NoAnswer. RowsOf never returns an empty vector, so front() always has a row.
    if (outcome.Status == ExitDisagree && !wrong) {
        rows.front().State = TDomainState::Problem;
        rows.front().Problems = std::max<size_t>(rows.front().Problems, 1);
    } else if (outcome.Status == ExitNoAnswer && !silent) {
        rows.front().State = TDomainState::NoAnswer;
    }
    return rows;
}
