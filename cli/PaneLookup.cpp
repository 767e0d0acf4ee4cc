#include "PaneLookup.h"

#include "ByteStrings.h"
#include "CodePage.h"
#include "DNSsend.h"
#include "DnsProtocol.h"
#include "ExitStatus.h"
#include "MailServers.h"
#include "Servers.h"
#include "Writers.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>

namespace {

TServerStatus PaneStatus(TQueryOutcome outcome) {
    switch (outcome) {
    case TQueryOutcome::Ok:
        return TServerStatus::Ok;
    case TQueryOutcome::ErrorRcode:
        return TServerStatus::Rcode;
    case TQueryOutcome::TooShort:
        return TServerStatus::Short;
    case TQueryOutcome::Unresolved:
        return TServerStatus::Unresolved;
    case TQueryOutcome::TimedOut:
        return TServerStatus::TimedOut;
    case TQueryOutcome::NoPort:
        return TServerStatus::NoPort;
    default:
        return TServerStatus::Error;
    }
}

int PreferenceOf(const std::string& sortedLine) {
    const size_t comma = sortedLine.find(',');
    int preference = 0;
    std::from_chars(sortedLine.data(), sortedLine.data() + std::min(comma, sortedLine.size()),
                    preference);
    return preference;
}

// One server asked as the window asks it. server and domain in the code page.
TServerReport PaneReport(const TOptions& options, const std::string& server,
                         const std::string& domain) {
    TStringList lines;
    TLookupReport report;
    const TLookupSettings settings{options.TimeoutMs};
    bool ok = false;
    if (options.Type == DnsProtocol::TypeMX) {
        ok = FindMailServers(server, domain, lines, settings, &report);
    } else {
        ok = LookupRecords(server, domain, options.Type, lines, settings, &report);
    }
    TServerReport r;
    r.Server = AnsiToUtf8(server);
    r.Status = PaneStatus(report.Outcome);
    r.Rcode = report.ResponseCode;
    r.RoundTripMs = report.RoundTripMs;
    r.Usable = ok;
    r.Mail = options.Type == DnsProtocol::TypeMX;
    for (int k = 0; k < lines.Count(); ++k) {
        if (r.Mail) {
            const int preference = static_cast<size_t>(k) < report.SortedLines.size()
                                       ? PreferenceOf(report.SortedLines[k])
                                       : 0;
            r.Hosts.push_back(
                {static_cast<uint16_t>(preference), PresentHostName(lines.Get(k)), {}});
        } else {
            r.Texts.push_back(PresentRecordText(lines.Get(k)));
        }
    }
    return r;
}

// The servers' lookups on a few threads, each as the window asks it: a report waits in its slot
// until the writer takes it, in list order.
class TPaneWorkers {
public:
    TPaneWorkers(const TOptions& options, const std::vector<std::string>& servers,
                 const std::string& domain)
        : FOptions(options), FServers(servers), FDomain(domain), FSlots(servers.size()) {}

    // Up to count threads; false with the reason, once those started have ended, when one
    // cannot be made.
    bool Start(size_t count, std::string& problem) {
        try {
            for (size_t w = 0; w < count; ++w) {
                FPool.emplace_back([this] { Work(); });
            }
        } catch (const std::system_error& e) {
            FStop = true;
            Join();
            problem = e.code().message();
            return false;
        }
        return true;
    }

    // Server i's report once it is done; none once memory ran out.
    std::optional<TServerReport> Take(size_t i) {
        std::unique_lock lock(FMutex);
        FFinished.wait(lock, [&] { return FSlots[i].Done; });
        if (FOutOfMemory) {
            return std::nullopt;
        }
        return std::move(FSlots[i].Report);
    }

    // Waits for every thread; whether memory ran out.
    bool Join() {
        for (std::thread& t : FPool) {
            t.join();
        }
        FPool.clear();
        return FOutOfMemory;
    }

private:
    struct TSlot {
        bool Done = false;
        TServerReport Report;
    };

    void Work() {
        for (size_t i = FNext++; i < FSlots.size() && !FStop; i = FNext++) {
            TServerReport r;
            try {
                r = PaneReport(FOptions, FServers[i], FDomain);
            } catch (const std::bad_alloc&) {
                // Reported once the walk is over; an exception must not end a thread.
                FOutOfMemory = true;
                FStop = true;
            }
            const std::lock_guard lock(FMutex);
            FSlots[i].Report = std::move(r);
            FSlots[i].Done = true;
            FFinished.notify_all();
        }
        // Servers nobody will take any more still count as done.
        if (FStop) {
            const std::lock_guard lock(FMutex);
            for (TSlot& slot : FSlots) {
                slot.Done = true;
            }
            FFinished.notify_all();
        }
    }

    const TOptions& FOptions;
    const std::vector<std::string>& FServers;
    const std::string& FDomain;
    std::vector<TSlot> FSlots;
    std::mutex FMutex;
    std::condition_variable FFinished;
    std::atomic<size_t> FNext{0};
    std::atomic<bool> FStop{false};
    std::atomic<bool> FOutOfMemory{false};
    std::vector<std::thread> FPool;
};

} // namespace

// --pane: the window's lookup, server by server with a client of its own, on a few threads.
int RunPane(const TOptions& options, std::ostream& out, std::ostream& err) {
    const std::string domain = Utf8ToAnsi(options.Domain);
    std::vector<std::string> servers;
    for (size_t i = 0; i < options.Servers.Size(); ++i) {
        servers.push_back(Utf8ToAnsi(options.Servers[i]));
    }
    const size_t n = servers.size();
    TPaneWorkers workers(options, servers, domain);
    std::string problem;
    if (!workers.Start(std::min({static_cast<size_t>(options.Jobs), n, DescriptorBudget()}),
                       problem)) {
        err << Program << ": cannot start a thread: " << problem << '\n';
        return ExitFailure;
    }
    const auto writer = options.Json ? MakeJsonWriter(options.Type, options.TimeoutMs, out, err)
                                     : MakeTextWriter(options.Type, options.TimeoutMs, out, err);
    bool anyUnusable = false;
    for (size_t i = 0; i < n; ++i) {
        std::optional<TServerReport> r = workers.Take(i);
        if (!r) {
            break;
        }
        anyUnusable = anyUnusable || !r->Usable;
        writer->Write(writer->Render(*r));
    }
    if (workers.Join()) {
        err << Program << ": out of memory\n";
        return ExitFailure;
    }
    return writer->Finish(AnsiToUtf8(domain), PaneExitStatus(anyUnusable));
}
