#include "Watch.h"

#include "Secure.h"

#include "ByteStrings.h"
#include "CodePage.h"
#include "ExitStatus.h"
#include "MailProbe.h"
#include "Writers.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

std::atomic<int> GWatchStopSignal{0};
std::atomic<bool> GWatchRunning{false};

namespace {

using Clock = std::chrono::steady_clock;

// What the watch knows of one listed server: its latest report, and when its cache may next
// hold something new.
struct TServerState {
    std::optional<TServerReport> Latest;
    Clock::time_point FreshAfter{};
};

// Keeps every report of a round and passes on the blocks only when they are to be shown.
class TRoundSink : public TBlockShow {
public:
    TRoundSink(TWriter& writer, bool show, std::vector<TServerState>& servers,
               std::vector<TServerReport>& authoritative)
        : FWriter(writer), FShow(show), FServers(servers), FAuthoritative(authoritative) {}
    TRenderedBlock Render(const TServerReport& report) override {
        if (report.Authoritative) {
            FAuthoritative.push_back(report);
        } else if (report.Index < FServers.size()) {
            TServerState& s = FServers[report.Index];
            s.Latest = report;
            s.FreshAfter = Clock::now() + std::chrono::seconds(report.HasTtl ? report.Ttl : 0);
        }
        return FShow ? FWriter.Render(report) : TRenderedBlock{};
    }
    void Write(TRenderedBlock&& block) override {
        if (FShow) {
            FWriter.Write(std::move(block));
        }
    }

private:
    TWriter& FWriter;
    bool FShow;
    std::vector<TServerState>& FServers;
    std::vector<TServerReport>& FAuthoritative;
};

std::string Now() {
    return UtcText(std::time(nullptr), "%H:%M:%S");
}

std::string Shown(const TServerReport& r) {
    if (!r.Usable) {
        return "no answer";
    }
    if (r.NxDomain) {
        return "NXDOMAIN";
    }
    return ShownAnswer(AnswerOf(r), r.Mail ? "mail hosts" : "records");
}

// The verdict over every server's latest report.
TFindings JudgeState(const std::vector<TServerState>& servers,
                     const std::vector<TServerReport>& authoritative, const TFindings& round,
                     const TProbeSettings& settings) {
    TTally tally(settings.Type == DnsProtocol::TypeMX);
    for (const TServerState& s : servers) {
        if (s.Latest) {
            tally.AddListed(s.Latest->Index, *s.Latest);
        }
    }
    for (const TServerReport& r : authoritative) {
        tally.AddAuthoritative(r);
    }
    TFindings f =
        Judge(std::move(tally), round.Authority, settings.HasExpect ? &settings.Expect : nullptr);
    f.Duplicates = round.Duplicates;
    NoteHowAsked(f, SecureSettings().Insecure, settings.Hosts, {});
    return f;
}

bool Agrees(const TFindings& f, const TServerReport& r) {
    return r.Usable && AgreesWithReference(f, AnswerOf(r));
}

// Where a watch stands: every listed server's latest report, the verdict over them, and the
// counts and state line of the latest round.
struct TWatchState {
    explicit TWatchState(size_t servers) : Servers(servers) {}
    std::vector<TServerState> Servers;
    size_t Round = 0;
    std::optional<TFindings> Previous; // the verdict of the round before
    TFindings Findings;
    size_t Agree = 0;
    size_t Answering = 0;
    bool Done = false;
    std::string Line;
    // The authoritative servers' reports of the latest round, and the last serial each gave.
    std::vector<TServerReport> Authoritative;
    std::map<std::string, uint32_t> Serials;
    std::string AnchorFile; // --trust-anchor, for the summary's words
};

// After the first round a server that agreed is asked again only once its cache may hold
// something new; one that differs, or gave no answer, is asked every round. The mail set-up's
// other kinds have caches of their own: every server, every round.
std::vector<bool> WhomToAsk(const TWatchState& w, const TProbeSettings& settings) {
    std::vector<bool> ask(w.Servers.size(), true);
    if (w.Previous && !settings.MailCheck) {
        const auto now = Clock::now();
        for (size_t i = 0; i < w.Servers.size(); ++i) {
            const auto& latest = w.Servers[i].Latest;
            ask[i] = !latest || !Agrees(*w.Previous, *latest) || now >= w.Servers[i].FreshAfter;
        }
    }
    return ask;
}

// Whether the listed server's differing answer is one an authoritative server still gives: no
// cache keeps it, and it does not expire.
bool GivenByTheZone(const TFindings& f, size_t index) {
    return std::any_of(f.Differs.begin(), f.Differs.end(),
                       [&](const TFindings::TDiffer& d) { return d.Index == index && d.Source; });
}

// The longest an answer that differs may yet stay in its server's cache.
uint32_t ExpiresWithin(const TWatchState& w) {
    uint32_t expire = 0;
    const auto now = Clock::now();
    for (const TServerState& s : w.Servers) {
        if (s.Latest && s.Latest->Usable && !Agrees(w.Findings, *s.Latest) && s.FreshAfter > now &&
            !GivenByTheZone(w.Findings, s.Latest->Index)) {
            expire = std::max(
                expire,
                static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(s.FreshAfter - now).count()));
        }
    }
    return expire;
}

// What the summary says of the zone's own servers, in a few words for the state line.
std::string ZoneState(const TFindings& f) {
    std::string out;
    if (!f.InSync) {
        std::string behind;
        for (const TFindings::TSerial& s : f.Serials) {
            for (const std::string& name : s.Servers) {
                if (s.Behind) {
                    behind += (behind.empty() ? "" : ", ") + AnsiToUtf8(name);
                }
            }
        }
        out += "; authoritative servers out of sync: " + behind + " behind";
    }
    if (!f.AuthDisagree.empty()) {
        std::string names;
        for (const auto& d : f.AuthDisagree) {
            names += (names.empty() ? "" : ", ") + AnsiToUtf8(d.Server);
        }
        out += "; authoritative servers disagree: " + names + " differ" +
               (f.AuthDisagree.size() == 1 ? "s" : "");
    }
    if (!f.Lame.empty()) {
        out += "; " + std::to_string(f.Lame.size()) + " lame";
    }
    return out;
}

// Done when every server that answers gives the reference, and every other kind of --mail
// agrees; the state line says how far it is.
void Count(TWatchState& w) {
    const TFindings& f = w.Findings;
    const bool mailAgrees =
        std::all_of(f.MailVerdicts.begin(), f.MailVerdicts.end(),
                    [](const TMailVerdict& v) { return v.Agree || v.Kind == TMailKind::Mx; });
    w.Agree = 0;
    w.Answering = 0;
    for (const TServerState& s : w.Servers) {
        if (s.Latest && s.Latest->Usable) {
            ++w.Answering;
            w.Agree += Agrees(f, *s.Latest) ? 1 : 0;
        }
    }
    w.Done = f.HaveReference && w.Agree == w.Answering && !f.AuthoritativeUnusable &&
             !f.AuthoritativeDiffersFromExpected && f.InSync && mailAgrees &&
             f.Validation.Rollover.Findings.empty();
    const uint32_t expire = ExpiresWithin(w);
    w.Line = Now() + " " + std::to_string(w.Agree) + " of " + std::to_string(w.Servers.size()) +
             " agree" + (expire > 0 ? "; old answers expire within " + Duration(expire) : "");
    std::string differing;
    for (const TMailVerdict& v : f.MailVerdicts) {
        if (!v.Agree && v.Kind != TMailKind::Mx) {
            differing += (differing.empty() ? "" : ", ") + std::string(MailKindName(v.Kind));
        }
    }
    if (!differing.empty()) {
        w.Line += "; servers still differ on " + differing;
    }
    w.Line += ZoneState(f);
}

// A round: the servers asked, their reports kept, the verdict over every latest report.
void AskRound(TWatchState& w, TWriter& writer, bool show, const std::vector<bool>& ask,
              const TProbeSettings& settings, const TCompactStrings& servers,
              TProgressLine& progress) {
    std::vector<TServerReport> authoritative;
    TRoundSink sink(writer, show, w.Servers, authoritative);
    TBlocksInTurn blocks(sink, progress);
    TProbeSettings roundSettings = settings;
    roundSettings.Ask = [&](size_t i) { return ask[i]; };
    const TFindings roundFindings = RunProbe(roundSettings, servers, blocks);
    w.Findings = JudgeState(w.Servers, authoritative, roundFindings, settings);
    w.Findings.Validation.AnchorFile = w.AnchorFile;
    w.Findings.MailVerdicts = roundFindings.MailVerdicts;
    w.Authoritative = std::move(authoritative);
    Count(w);
}

// A line for each server asked whose answer changed since the round before.
void ChangeLines(const TWatchState& w, const std::vector<std::optional<TServerReport>>& before,
                 const std::vector<bool>& ask, const TOptions& options, std::ostream& out) {
    for (size_t i = 0; i < w.Servers.size(); ++i) {
        const auto& now = w.Servers[i].Latest;
        const auto& was = before[i];
        if (!now || !was || !ask[i] || Shown(*now) == Shown(*was)) {
            continue;
        }
        out << Now() << ' ' << ListedServerName(options.Servers, &options.Labels, i)
            << (Agrees(w.Findings, *now) ? " now gives the reference"
                                         : " changed to " + Shown(*now))
            << " (was " << Shown(*was) << ")\n";
    }
}

// A line for each authoritative server whose serial moved since it last gave one; the serials
// are kept for the next round.
void SerialLines(TWatchState& w, std::ostream& out) {
    for (const TServerReport& r : w.Authoritative) {
        if (!r.HasSerial) {
            continue;
        }
        const auto [it, fresh] = w.Serials.emplace(r.Server, r.Serial);
        if (!fresh && it->second != r.Serial) {
            out << Now() << ' ' << AnsiToUtf8(r.Server) << " now at serial " << r.Serial << " (was "
                << it->second << ")\n";
            it->second = r.Serial;
        }
    }
}

void FinalSummary(const TOptions& options, const TFindings& f, std::ostream& out,
                  std::ostream& err) {
    const auto final = MakeTextWriter(options.Type, options.TimeoutMs, out, err, &options.Labels);
    final->Summary(f, options.Servers);
    final->Finish(options.Domain, 0);
}

// Waits for the next round, in short steps, so a signal or --until ends it at once.
void WaitForNextRound(const TOptions& options, Clock::time_point until, std::ostream& err,
                      bool errIsTerminal) {
    const auto next = Clock::now() + std::chrono::seconds(options.IntervalS);
    while (Clock::now() < next && GWatchStopSignal == 0 &&
           (options.UntilS == 0 || Clock::now() < until)) {
        if (errIsTerminal) {
            const auto left = std::chrono::ceil<std::chrono::seconds>(next - Clock::now()).count();
            err << "\r" << Program << ": next round in " << left << " s\033[K" << std::flush;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (errIsTerminal) {
        err << "\r\033[K" << std::flush;
    }
}

} // namespace

int RunWatch(const TOptions& options, const TProbeSettings& settings, TProgressLine& progress,
             std::ostream& out, std::ostream& err, bool errIsTerminal) {
    GWatchRunning = true;
    const auto until = Clock::now() + std::chrono::seconds(options.UntilS);
    const auto outOfTime = [&] { return options.UntilS > 0 && Clock::now() >= until; };
    TWatchState w(options.Servers.Size());
    w.AnchorFile = options.TrustAnchor;
    for (w.Round = 1;; ++w.Round) {
        const std::vector<bool> ask = WhomToAsk(w, settings);
        std::vector<std::optional<TServerReport>> before(w.Servers.size());
        for (size_t i = 0; i < w.Servers.size(); ++i) {
            before[i] = w.Servers[i].Latest;
        }
        std::ostringstream quiet;
        const bool show = w.Round == 1;
        const auto writer =
            options.Json
                ? MakeJsonWriter(options.Type, options.TimeoutMs, out, err, true, &options.Labels)
                : MakeTextWriter(options.Type, options.TimeoutMs, show ? out : quiet,
                                 show ? err : quiet, &options.Labels);
        AskRound(w, *writer, show || options.Json, ask, settings, options.Servers, progress);
        if (options.Json) {
            writer->WatchRound(w.Round, w.Agree, w.Answering, w.Done);
            writer->Summary(w.Findings, options.Servers);
            if (writer->Finish(options.Domain, 0) == ExitFailure) {
                GWatchRunning = false;
                return ExitFailure;
            }
        } else {
            if (w.Round == 1) {
                writer->Summary(w.Findings, options.Servers);
            } else {
                ChangeLines(w, before, ask, options, out);
            }
            SerialLines(w, out);
            out << w.Line << '\n' << std::flush;
        }
        if (w.Done || GWatchStopSignal != 0 || outOfTime()) {
            if (!options.Json && w.Round > 1) {
                FinalSummary(options, w.Findings, out, err);
            }
            if (GWatchStopSignal != 0 && !options.Json) {
                out << w.Line << '\n' << std::flush;
            }
            GWatchRunning = false;
            // Servers that never answered do not hold the watch back, but they count.
            return WatchExitStatus(GWatchStopSignal, w.Findings);
        }
        WaitForNextRound(options, until, err, errIsTerminal);
        if (GWatchStopSignal != 0 || outOfTime()) {
            if (!options.Json) {
                FinalSummary(options, w.Findings, out, err);
                out << w.Line << '\n' << std::flush;
            }
            GWatchRunning = false;
            return WatchExitStatus(GWatchStopSignal, w.Findings);
        }
        w.Previous = w.Findings;
    }
}
