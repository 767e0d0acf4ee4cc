// Start of the window against a bare Qt window, measured from outside on a real X server (run it
// under Xvfb: bench/startup.sh): from the fork to the X server mapping the program's first
// top-level window, and the program's peak memory at that moment.

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct TConnection {
    TConnection() : Handle(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(Handle) != 0) {
            throw std::runtime_error("no X server: run under Xvfb (bench/startup.sh)");
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(Handle)).data;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(Handle, screen->root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(Handle);
    }
    ~TConnection() { xcb_disconnect(Handle); }
    xcb_connection_t* Handle;
};

// Peak resident memory of a running process, in KiB.
double PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6));
        }
    }
    return 0;
}

struct TStart {
    double Ms = 0;
    double PeakMiB = 0;
};

// Starts program in an empty working folder and ends it once its window is mapped.
TStart StartUntilMapped(TConnection& x, const char* program, const char* folder) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(folder) == 0) {
            execl(program, program, static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    for (;;) {
        std::unique_ptr<xcb_generic_event_t, decltype(&free)> event(xcb_wait_for_event(x.Handle),
                                                                    &free);
        if (!event || (event->response_type & 0x7F) == XCB_MAP_NOTIFY) {
            break;
        }
    }
    TStart start;
    start.Ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                   .count();
    start.PeakMiB = PeakKiB(child) / 1024.0;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Drop the notices of the ended window.
    for (xcb_generic_event_t* e = nullptr; (e = xcb_poll_for_event(x.Handle)) != nullptr;) {
        free(e);
    }
    return start;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// Each iteration starts the bare window and then Tarnelo, so that both run under the same load;
// the ratios are taken pair by pair. The iteration time is Tarnelo's.
void BM_StartAgainstBareQtWindow(benchmark::State& state) {
    static TConnection x;
    char folder[] = "/tmp/tarnelo-start-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::vector<double> ours, bare, timeRatio, memoryRatio, ourPeak, barePeak;
    for (auto _ : state) {
        const TStart b = StartUntilMapped(x, TARNELO_BARE_WINDOW, folder);
        const TStart t = StartUntilMapped(x, TARNELO_WINDOW, folder);
        state.SetIterationTime(t.Ms / 1000.0);
        ours.push_back(t.Ms);
        bare.push_back(b.Ms);
        timeRatio.push_back(t.Ms / b.Ms);
        memoryRatio.push_back(t.PeakMiB / b.PeakMiB);
        ourPeak.push_back(t.PeakMiB);
        barePeak.push_back(b.PeakMiB);
    }
    state.counters["tarnelo_ms"] = Median(ours);
    state.counters["bare_ms"] = Median(bare);
    state.counters["time_ratio"] = Median(timeRatio);
    state.counters["tarnelo_MiB"] = Median(ourPeak);
    state.counters["bare_MiB"] = Median(barePeak);
    state.counters["memory_ratio"] = Median(memoryRatio);
    rmdir(folder);
}

} // namespace

BENCHMARK(BM_StartAgainstBareQtWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21);

BENCHMARK_MAIN();
