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

} // namespace

// --pane: the window's lookup, server by server with a client of its own, on a few threads.
int RunPane(const TOptions& options, std::ostream& out, std::ostream& err) {
    const std::string domain = Utf8ToAnsi(options.Domain);
    std::vector<std::string> servers;
    for (size_t i = 0; i < options.Servers.Size(); ++i) {
        servers.push_back(Utf8ToAnsi(options.Servers[i]));
    }
    const size_t n = servers.size();
    struct TSlot {
        bool Done = false;
        TServerReport Report;
    };
    std::vector<TSlot> slots(n);
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    const size_t workers = std::min({static_cast<size_t>(options.Jobs), n, DescriptorBudget()});
    std::atomic<bool> outOfMemory{false};
    auto work = [&] {
        for (size_t i = next++; i < n && !stop; i = next++) {
            TServerReport r;
            try {
                r = PaneReport(options, servers[i], domain);
            } catch (const std::bad_alloc&) {
                // Reported once the walk is over; an exception must not end a thread.
                outOfMemory = true;
                stop = true;
            }
            const std::lock_guard lock(mutex);
            slots[i].Report = std::move(r);
            slots[i].Done = true;
            finished.notify_all();
        }
        // Servers nobody will take any more still count as done.
        if (stop) {
            const std::lock_guard lock(mutex);
            for (TSlot& slot : slots) {
                slot.Done = true;
            }
            finished.notify_all();
        }
    };
    std::vector<std::thread> pool;
    try {
        for (size_t w = 0; w < workers; ++w) {
            pool.emplace_back(work);
        }
    } catch (const std::system_error& e) {
        stop = true;
        for (std::thread& t : pool) {
            t.join();
        }
        err << Program << ": cannot start a thread: " << e.code().message() << '\n';
        return ExitFailure;
    }

    const auto writer = options.Json ? MakeJsonWriter(options.Type, options.TimeoutMs, out, err)
                                     : MakeTextWriter(options.Type, options.TimeoutMs, out, err);
    bool anyUnusable = false;
    for (size_t i = 0; i < n; ++i) {
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return slots[i].Done; });
        if (outOfMemory) {
            break;
        }
        TServerReport r = std::move(slots[i].Report);
        lock.unlock();
        anyUnusable = anyUnusable || !r.Usable;
        writer->Write(writer->Render(r));
    }
    for (std::thread& t : pool) {
        t.join();
    }
    if (outOfMemory) {
        err << Program << ": out of memory\n";
        return ExitFailure;
    }
    return writer->Finish(AnsiToUtf8(domain), PaneExitStatus(anyUnusable));
}
