/*
 * Checks many domains, from a --domains list or the single operand under --brief, --csv or
 * --nagios, as jobs of one shared loop. Each domain is checked, skipped when already listed, given
 * a slot in FPending and probed; its output is rendered into strings, and WriteDone writes
 * finished slots from the front only, so the output keeps the list's order whatever order the jobs
 * end in. The worst exit status is kept across domains; list errors and names listed twice are
 * reported at the end. Under --nagios outcomes feed one plugin report instead of being written per
 * domain.
 */
#include "ManyDomains.h"

#include "Blocks.h"
#include "ByteStrings.h"
#include "DomainList.h"
#include "DomainRows.h"
#include "ExitStatus.h"
#include "Idn.h"
#include "NagiosOutput.h"
#include "SharedLoop.h"
#include "Writers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <ostream>
#include <sstream>

namespace {

// Domains running at once: each holds a fiber, whose touched stack is a few pages.
constexpr size_t MostTogether = 1024;

// What a domain leaves for its turn: its output, and its outcome for the status line.
struct TDomainDone {
    std::string Out;
    std::string Err;
    int Status = 0;
    // --nagios: the outcome and its --brief line, for the status line.
    std::optional<TDomainOutcome> Outcome;
    std::string Brief;
};

enum class TForm { Text, Json, Brief, Csv, Nagios };

// Precedence when several are given: --nagios over --csv, --csv over --brief, --brief over --json,
// else text.
TForm FormOf(const TOptions& o) {
    return o.Nagios  ? TForm::Nagios
           : o.Csv   ? TForm::Csv
           : o.Brief ? TForm::Brief
           : o.Json  ? TForm::Json
                     : TForm::Text;
}

// The reason alone out of CheckDomain's message, which quotes the domain.
std::string ReasonOf(const std::string& given, const std::string& problem) {
    // The prefix must match CheckDomain's wording exactly; any other message is kept whole.
    const std::string prefix = "invalid domain name '" + PresentUtf8Text(given) + "': ";
    return problem.rfind(prefix, 0) == 0 ? problem.substr(prefix.size()) : problem;
}

// A domain as the list gives it, checked as a one-domain run checks its operand.
struct TListed {
    std::string Given;
    std::string Ascii;
    std::string Problem; // empty for a valid domain
};

// The tests run in order and the first problem found is the one kept.
TListed Checked(std::string given, const TOptions& options) {
    TListed d;
    d.Given = std::move(given);
    std::string problem;
    if (!CheckDomain(d.Given, d.Ascii, problem)) {
        d.Problem = ReasonOf(d.Given, problem);
    } else if (options.Mail && d.Ascii.empty()) {
        d.Problem = "--mail needs a domain below the root";
    } else if (std::string tooLong = SelectorLengthProblem(options.Selectors, d.Ascii);
               !tooLong.empty()) {
        d.Problem = std::move(tooLong);
    }
    return d;
}

// Keeps what the outputs for scripts read of the blocks: the slowest round trip.
class TRttSink : public TProbeSink {
public:
    // Only reports that are not the authoritative reference count toward the slowest round trip.
    void Take(size_t, const TServerReport& report) override {
        if (!report.Authoritative) {
            MaxMs = std::max(MaxMs, report.RoundTripMs);
        }
    }
    double MaxMs = 0;
};

class TDomainsRun {
public:
    TDomainsRun(const TOptions& options, const TProbeSettings& settings, std::ostream& out,
                std::ostream& err)
        : FOptions(options), FSettings(settings), FOut(out), FErr(err), FForm(FormOf(options)),
          FNagios(NagiosService(options.Type, options.Mail)) {
        // Probes of listed domains get no progress callback, and all use FResolver, so each
        // server's name is resolved once for the whole run.
        FSettings.Progress = nullptr;
        FSettings.Resolver = &FResolver;
        // Domains at once is Jobs divided by the servers, clamped to 1..MostTogether: 64 jobs over
        // 4 servers gives 16; no servers count as one.
        const size_t servers = std::max<size_t>(options.Servers.Size(), 1);
        FTogether = std::clamp<size_t>(settings.Jobs / servers, 1, MostTogether);
    }

    int Run() {
        std::unique_ptr<TDomainList> list;
        if (!FOptions.DomainsFile.empty()) {
            // The list writes its errors into FListErr, which Unreadable later sends on.
            list = std::make_unique<TDomainList>(FOptions.DomainsFile, FListErr);
            if (!list->Open()) {
                return Unreadable();
            }
        }
        // The CSV header is written once, before any domain's rows.
        if (FForm == TForm::Csv && !FOptions.NoHeader) {
            FOut << CsvHeader();
        }
        bool oneGiven = false;
        bool failed = false;
        TSharedJobs jobs;
        jobs.Together = FTogether;
        // Returning none stops new jobs: after a read failure, or while 4 * FTogether finished or
        // running domains wait to be written, e.g. 64 when FTogether is 16.
        jobs.Next = [&](bool idle) -> std::optional<TSharedJob> {
            // The output holds the domains done behind a slow one: their number is bounded.
            if (failed || FPending.size() >= 4 * FTogether) {
                return std::nullopt;
            }
            for (;;) {
                std::string given;
                // Without a list the operand is the only domain, handed out once.
                if (!list) {
                    if (oneGiven) {
                        return std::nullopt;
                    }
                    oneGiven = true;
                    given = FOptions.Domain;
                } else {
                    const TDomainList::TGot got = list->Next(idle, given);
                    // A failed read is recorded here and keeps Next from handing out further jobs.
                    failed = got == TDomainList::TGot::Failed;
                    if (got != TDomainList::TGot::Domain) {
                        return std::nullopt;
                    }
                }
                // A domain listed before gives no job; the loop reads the next one, since
                // returning none here would end the run early.
                if (auto job = Job(Checked(std::move(given), FOptions))) {
                    return job;
                }
            }
        };
        // After each job, whatever run of slots at the front is now complete is written.
        jobs.Ended = [&](size_t) { WriteDone(); };
        TBatchLimits limits;
        limits.TimeoutMs = FSettings.TimeoutMs;
        limits.Tries = FSettings.Tries;
        limits.Jobs = FSettings.Jobs;
        RunShared(jobs, limits);
        // Writes what is still held once the loop has ended.
        WriteDone();
        // A read failure is reported only after the domains checked so far have been written.
        if (failed) {
            return Unreadable();
        }
        // A list that gave no domain at all is an error, though nothing failed to read.
        if (list && list->Count() == 0) {
            FListErr << Program << ": '" << PresentUtf8Text(FOptions.DomainsFile)
                     << "' holds no domains\n";
            return Unreadable();
        }
        return Finish();
    }

private:
    // The job of one domain, or none when it was listed before.
    std::optional<TSharedJob> Job(TListed&& d) {
        // Valid domains are keyed by DomainKey of their ASCII form; invalid ones by their given
        // text behind a newline, keeping the two kinds of key apart.
        const std::string key = d.Problem.empty() ? DomainKey(d.Ascii) : "\n" + d.Given;
        if (!FSeen.Add(key)) {
            // FNamedTwice keeps a domain listed three or more times to one entry in FTwice.
            if (FNamedTwice.Add(key)) {
                FTwice.push_back(PresentUtf8Text(d.Given));
            }
            return std::nullopt;
        }
        FPending.emplace_back();
        // slot is an absolute index; FFirst grows as WriteDone pops, so slot - FFirst is the
        // slot's place now: made at FFirst 5 as the third entry, slot 7 is found at index 1 once
        // FFirst is 6.
        const size_t slot = FFirst + FPending.size() - 1;
        return TSharedJob([this, slot, d = std::move(d)] {
            TDomainDone done = Check(d);
            FPending[slot - FFirst] = std::move(done);
        });
    }

    TDomainDone Check(const TListed& d);
    void RenderScript(const TDomainOutcome& outcome, TDomainDone& done);
    void WriteDone();
    int Unreadable();
    int Finish();

    const TOptions& FOptions;
    // Each server's target, made once: a host name is not looked up again for every domain.
    const TServerResolver FResolver{FOptions.Servers};
    TProbeSettings FSettings;
    std::ostream& FOut;
    std::ostream& FErr;
    TForm FForm;
    TNagiosReport FNagios;
    size_t FTogether = 1;
    std::deque<std::optional<TDomainDone>> FPending; // from the first not yet written
    size_t FFirst = 0;
    TSeenDomains FSeen;
    TSeenDomains FNamedTwice;
    std::vector<std::string> FTwice;
    int FWorst = ExitAgree;
    // The list's own errors, said on standard error, or as the plugin's status line.
    std::ostringstream FListErr;
};

TDomainDone TDomainsRun::Check(const TListed& d) {
    TDomainDone done;
    TDomainOutcome outcome;
    outcome.Given = d.Given;
    std::ostringstream out;
    std::ostringstream err;
    // An invalid domain is not probed and counts as ExitDisagree; text and JSON get a note here,
    // the script forms their line through RenderScript.
    if (!d.Problem.empty()) {
        outcome.Invalid = true;
        outcome.Why = d.Problem;
        outcome.Status = ExitDisagree;
        if (FForm == TForm::Text) {
            out << "Domain: " << PresentUtf8Text(d.Given) << "\nInvalid domain: " << d.Problem
                << "\n\n";
        } else if (FForm == TForm::Json) {
            out << nlohmann::json{{"domain", PresentUtf8Text(d.Given)},
                                  {"status", "invalid-domain"},
                                  {"reason", d.Problem}}
                       .dump()
                << '\n';
        }
        outcome.Summary = "Problem: invalid domain: " + d.Problem + "\n";
        done.Status = outcome.Status;
        done.Out = out.str();
        RenderScript(outcome, done);
        return done;
    }
    // Each domain works on its own copy; DomainWire is reset so a failed conversion leaves it
    // unset instead of keeping the copied value.
    TProbeSettings settings = FSettings;
    settings.Domain = d.Ascii;
    settings.DomainWire.reset();
    if (std::string wire; TextToWireName(d.Ascii.empty() ? "." : d.Ascii, wire)) {
        settings.DomainWire = std::move(wire);
    }
    const TServerLabels* labels = &FOptions.Labels;
    if (FForm == TForm::Text || FForm == TForm::Json) {
        const auto writer =
            FForm == TForm::Json
                ? MakeJsonWriter(FOptions.Type, FOptions.TimeoutMs, out, err, true, labels)
                : MakeTextWriter(FOptions.Type, FOptions.TimeoutMs, out, err, labels);
        if (FForm == TForm::Text) {
            out << "Domain: " << PresentUtf8Text(d.Given) << '\n';
        }
        // TBlocksInTurn needs a progress line; this one writes only into the domain's own error
        // buffer.
        TProgressLine quiet(err, FOptions.TimeoutMs);
        TBlocksInTurn blocks(*writer, quiet);
        TFindings findings = RunProbe(settings, FOptions.Servers, blocks);
        NoteHowAsked(findings, FOptions.Insecure, settings.Hosts, FOptions.TrustAnchor);
        writer->Summary(findings, FOptions.Servers);
        done.Status = writer->Finish(d.Given, ExitStatusOf(findings));
        if (FForm == TForm::Text) {
            out << '\n';
        }
    } else {
        // Script forms keep only the findings and the slowest round trip, not the blocks
        // themselves.
        TRttSink sink;
        outcome.Findings = RunProbe(settings, FOptions.Servers, sink);
        NoteHowAsked(outcome.Findings, FOptions.Insecure, settings.Hosts, FOptions.TrustAnchor);
        outcome.RttMaxMs = sink.MaxMs;
        outcome.Status = ExitStatusOf(outcome.Findings);
        done.Status = outcome.Status;
        // CSV rows need no summary; --brief and --nagios take it from a text writer whose other
        // output is dropped.
        if (FForm != TForm::Csv) {
            std::ostringstream summary;
            std::ostringstream unused;
            MakeTextWriter(FOptions.Type, FOptions.TimeoutMs, summary, unused, labels)
                ->Summary(outcome.Findings, FOptions.Servers);
            outcome.Summary = summary.str();
        }
        RenderScript(outcome, done);
    }
    // RenderScript may already have put script lines in done.Out, so the writer's output is
    // appended.
    done.Out += out.str();
    done.Err += err.str();
    return done;
}

void TDomainsRun::RenderScript(const TDomainOutcome& outcome, TDomainDone& done) {
    const TServerLabels* labels = &FOptions.Labels;
    switch (FForm) {
    case TForm::Brief:
        done.Out += BriefLine(outcome, FOptions.Type, FOptions.Servers, labels);
        break;
    case TForm::Csv:
        done.Out += CsvRows(outcome, FOptions.Type, FOptions.Servers);
        break;
    case TForm::Nagios:
        done.Brief = BriefLine(outcome, FOptions.Type, FOptions.Servers, labels);
        done.Outcome = outcome;
        break;
    default:
        break;
    }
}

// The exit statuses' order: 2 outranks 3, 3 outranks 1, 1 outranks 0.
int Rank(int status) {
    // A larger rank wins in WriteDone: a domain ending in ExitFailure replaces a worst of
    // ExitDisagree, but never the other way round.
    return status == ExitFailure ? 3 : status == ExitDisagree ? 2 : status == ExitNoAnswer ? 1 : 0;
}

void TDomainsRun::WriteDone() {
    // Stops at the first slot still running, even when later slots are done.
    while (!FPending.empty() && FPending.front()) {
        TDomainDone done = std::move(*FPending.front());
        FPending.pop_front();
        ++FFirst;
        if (Rank(done.Status) > Rank(FWorst)) {
            FWorst = done.Status;
        }
        // Under --nagios the outcome joins the plugin report; the domain's error text is not
        // written.
        if (FForm == TForm::Nagios) {
            FNagios.Add(*done.Outcome, std::move(done.Brief));
            continue;
        }
        FErr << done.Err;
        FOut << done.Out;
        // Flushed per domain, so each result can be read as soon as its turn comes.
        FOut.flush();
    }
}

int TDomainsRun::Unreadable() {
    const std::string said = FListErr.str();
    FErr << said;
    if (FForm != TForm::Nagios) {
        return ExitFailure;
    }
    // Only the first line of the list's error, without the program prefix, goes into the plugin's
    // UNKNOWN line.
    std::string message = said.substr(0, said.find('\n'));
    const std::string program = std::string(Program) + ": ";
    if (message.rfind(program, 0) == 0) {
        message.erase(0, program.size());
    }
    FOut << NagiosUnknown(NagiosService(FOptions.Type, FOptions.Mail), message);
    FOut.flush();
    return NagiosUnknownStatus;
}

int TDomainsRun::Finish() {
    // Standard output holds only documents or rows under --json and --csv, and the plugin's
    // lines under --nagios.
    const bool rows = FForm == TForm::Json || FForm == TForm::Csv || FForm == TForm::Nagios;
    // Under --json, --csv and --nagios these notes go to standard error, keeping standard output
    // to documents, rows or plugin lines.
    for (const std::string& name : FTwice) {
        (rows ? FErr : FOut) << "Listed twice: " << name << '\n';
    }
    if (FForm == TForm::Nagios) {
        FOut << FNagios.Render(!FOptions.DomainsFile.empty());
    }
    FOut.flush();
    // The flush brings out a write failure that earlier writes did not report.
    if (!FOut) {
        FErr << Program << ": cannot write to standard output\n";
        return FForm == TForm::Nagios ? NagiosUnknownStatus : ExitFailure;
    }
    return FForm == TForm::Nagios ? FNagios.Status() : FWorst;
}

} // namespace

bool ManyDomainsOutput(const TOptions& options) {
    // --brief, --csv and --nagios use this runner even without a list.
    return !options.DomainsFile.empty() || options.Brief || options.Csv || options.Nagios;
}

int RunDomains(const TOptions& options, const TProbeSettings& settings, std::ostream& out,
               std::ostream& err) {
    return TDomainsRun(options, settings, out, err).Run();
}
