#include "Lookup.h"
#include "Watch.h"

#include <csignal>
#include <unistd.h>

#include <iostream>

namespace {

// Ctrl-C or a kill: the progress line goes, and the exit status says which signal it was.
extern "C" void OnStop(int signal) {
    // A watch ends itself: it says where it stands first.
    if (GWatchRunning.load()) {
        GWatchStopSignal = signal;
        return;
    }
    if (ProgressLineShown()) {
        static const char clear[] = "\r\033[K";
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, clear, sizeof clear - 1);
    }
    ::_exit(128 + signal);
}

} // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return RunLookup(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr,
                     {::isatty(STDERR_FILENO) == 1});
}
