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
class TRoundSink : public TProbeSink {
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
    TTally tally(settings.Type == 15);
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
    f.Insecure = SecureSettings().Insecure;
    return f;
}

bool Agrees(const TFindings& f, const TServerReport& r) {
    return r.Usable && AgreesWithReference(f, AnswerOf(r));
}

} // namespace

int RunWatch(const TOptions& options, const TProbeSettings& settings, std::ostream& out,
             std::ostream& err, bool errIsTerminal) {
    GWatchRunning = true;
    const auto started = Clock::now();
    const auto until = started + std::chrono::seconds(options.UntilS);
    std::vector<TServerState> servers(options.Servers.Size());
    std::string stateLine;
    std::optional<TFindings> previous;
    for (size_t round = 1;; ++round) {
        // After the first round a server that agreed is asked again only once its cache may
        // hold something new; one that differs, or gave no answer, is asked every round.
        std::vector<bool> ask(servers.size(), true);
        // The mail set-up's other kinds have caches of their own: every server, every round.
        if (previous && !settings.MailCheck) {
            const auto now = Clock::now();
            for (size_t i = 0; i < servers.size(); ++i) {
                const auto& latest = servers[i].Latest;
                ask[i] = !latest || !Agrees(*previous, *latest) || now >= servers[i].FreshAfter;
            }
        }
        std::vector<std::optional<TServerReport>> before(servers.size());
        for (size_t i = 0; i < servers.size(); ++i) {
            before[i] = servers[i].Latest;
        }
        std::ostringstream quiet;
        const bool show = round == 1;
        const auto writer = options.Json
                                ? MakeJsonWriter(options.Type, options.TimeoutMs, out, err, true)
                                : MakeTextWriter(options.Type, options.TimeoutMs,
                                                 show ? out : quiet, show ? err : quiet);
        std::vector<TServerReport> authoritative;
        TRoundSink sink(*writer, show || options.Json, servers, authoritative);
        TProbeSettings roundSettings = settings;
        roundSettings.Ask = [&](size_t i) { return ask[i]; };
        const TFindings roundFindings = RunProbe(roundSettings, options.Servers, sink);
        TFindings f = JudgeState(servers, authoritative, roundFindings, settings);
        f.MailVerdicts = roundFindings.MailVerdicts;
        const bool mailAgrees =
            std::all_of(f.MailVerdicts.begin(), f.MailVerdicts.end(),
                        [](const TMailVerdict& v) { return v.Agree || v.Kind == TMailKind::Mx; });

        // Done when every server that answers gives the reference; without one, when all
        // that answer give one and the same answer.
        size_t agree = 0;
        size_t answering = 0;
        for (const TServerState& s : servers) {
            if (s.Latest && s.Latest->Usable) {
                ++answering;
                agree += Agrees(f, *s.Latest) ? 1 : 0;
            }
        }
        const bool done = f.HaveReference && agree == answering && !f.AuthoritativeUnusable &&
                          !f.AuthoritativeDiffersFromExpected && f.InSync && mailAgrees;
        uint32_t expire = 0;
        const auto now = Clock::now();
        for (const TServerState& s : servers) {
            if (s.Latest && s.Latest->Usable && !Agrees(f, *s.Latest) && s.FreshAfter > now) {
                expire = std::max(
                    expire, static_cast<uint32_t>(
                                std::chrono::duration_cast<std::chrono::seconds>(s.FreshAfter - now)
                                    .count()));
            }
        }
        stateLine = Now() + " " + std::to_string(agree) + " of " + std::to_string(servers.size()) +
                    " agree" +
                    (expire > 0 ? "; old answers expire within " + Duration(expire) : "");
        std::string differing;
        for (const TMailVerdict& v : f.MailVerdicts) {
            if (!v.Agree && v.Kind != TMailKind::Mx) {
                differing += (differing.empty() ? "" : ", ") + std::string(MailKindName(v.Kind));
            }
        }
        if (!differing.empty()) {
            stateLine += "; servers still differ on " + differing;
        }
        if (options.Json) {
            writer->WatchRound(round, agree, answering, done);
            writer->Summary(f, options.Servers);
            if (writer->Finish(options.Domain, 0) == ExitFailure) {
                GWatchRunning = false;
                return ExitFailure;
            }
        } else if (round == 1) {
            writer->Summary(f, options.Servers);
            out << stateLine << '\n' << std::flush;
        } else {
            for (size_t i = 0; i < servers.size(); ++i) {
                const auto& now_ = servers[i].Latest;
                const auto& was = before[i];
                if (!now_ || !was || !ask[i] || Shown(*now_) == Shown(*was)) {
                    continue;
                }
                const std::string who = PresentUtf8Text(options.Servers[i]);
                out << Now() << ' ' << who
                    << (Agrees(f, *now_) ? " now gives the reference"
                                         : " changed to " + Shown(*now_))
                    << " (was " << Shown(*was) << ")\n";
            }
            out << stateLine << '\n' << std::flush;
        }
        if (done || GWatchStopSignal != 0 || (options.UntilS > 0 && Clock::now() >= until)) {
            if (!options.Json && round > 1) {
                const auto final = MakeTextWriter(options.Type, options.TimeoutMs, out, err);
                final->Summary(f, options.Servers);
                final->Finish(options.Domain, 0);
            }
            if (GWatchStopSignal != 0 && !options.Json) {
                out << stateLine << '\n' << std::flush;
            }
            GWatchRunning = false;
            // Servers that never answered do not hold the watch back, but they count.
            return WatchExitStatus(GWatchStopSignal, done, answering == servers.size());
        }
        // Wait for the next round, in short steps, so a signal or --until ends it at once.
        const auto next = Clock::now() + std::chrono::seconds(options.IntervalS);
        while (Clock::now() < next && GWatchStopSignal == 0 &&
               (options.UntilS == 0 || Clock::now() < until)) {
            if (errIsTerminal) {
                const auto left =
                    std::chrono::ceil<std::chrono::seconds>(next - Clock::now()).count();
                err << "\r" << Program << ": next round in " << left << " s\033[K" << std::flush;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (errIsTerminal) {
            err << "\r\033[K" << std::flush;
        }
        if (GWatchStopSignal != 0 || (options.UntilS > 0 && Clock::now() >= until)) {
            if (!options.Json) {
                const auto final = MakeTextWriter(options.Type, options.TimeoutMs, out, err);
                final->Summary(f, options.Servers);
                final->Finish(options.Domain, 0);
                out << stateLine << '\n' << std::flush;
            }
            GWatchRunning = false;
            return WatchExitStatus(GWatchStopSignal, false, false);
        }
        previous = f;
    }
}
