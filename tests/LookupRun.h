#pragma once

// Runs tarnelo-lookup in the test process and splits what it printed: the blocks, and the
// summary that follows them in the default mode.

#include "Lookup.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct TRun {
    int Status = -1;
    std::string Out; // the blocks
    std::string Err;
    std::string Summary; // what follows the blocks in the default mode
    std::string Dnssec;  // the summary's lines about signatures and validation, taken out of it
    long long Ms = 0;
};

// The summary starts at its first line, which no server's text can imitate.
inline void SplitSummary(TRun& run) {
    static const char* const starts[] = {"Agreement: ",
                                         "No authoritative",
                                         "No clear majority",
                                         "Authoritative answer differs",
                                         "Authoritative servers out of sync",
                                         "Authoritative servers disagree",
                                         "No server gave"};
    size_t best = std::string::npos;
    for (const char* start : starts) {
        if (run.Out.rfind(start, 0) == 0) {
            best = 0;
            break;
        }
        const size_t at = run.Out.find(std::string("\n\n") + start);
        if (at != std::string::npos && (best == std::string::npos || at + 2 < best)) {
            best = at + 2;
        }
    }
    if (best != std::string::npos) {
        run.Summary = run.Out.substr(best);
        run.Out.resize(best);
    }
    // DNSSEC's lines close every summary; the tests of the verdict read them apart.
    std::string rest;
    for (size_t at = 0; at < run.Summary.size();) {
        const size_t end = std::min(run.Summary.find('\n', at), run.Summary.size() - 1) + 1;
        const std::string line = run.Summary.substr(at, end - at);
        bool dnssec = false;
        for (const char* start : {"DNSSEC: ", "Signatures expire", "Problem: DNSSEC: "}) {
            dnssec = dnssec || line.rfind(start, 0) == 0;
        }
        (dnssec ? run.Dnssec : rest) += line;
        at = end;
    }
    run.Summary = rest;
}

// The summary with the clock time of "(until HH:MM UTC)" written as HH:MM, for comparing; a
// date before it (the time falls on another day) goes.
inline std::string WithoutClock(std::string text) {
    for (size_t at = text.find("(until "); at != std::string::npos;
         at = text.find("(until ", at + 1)) {
        if (at + 18 <= text.size() && text[at + 11] == '-' && text[at + 17] == ' ') {
            text.erase(at + 7, 11);
        }
        if (at + 12 <= text.size()) {
            text.replace(at + 7, 5, "HH:MM");
        }
    }
    return text;
}

inline TRun RunTool(std::vector<std::string> args) {
    args.insert(args.begin(), "tarnelo-lookup");
    std::ostringstream out;
    std::ostringstream err;
    const auto start = std::chrono::steady_clock::now();
    TRun run;
    run.Status = RunLookup(args, out, err);
    run.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
    run.Out = out.str();
    run.Err = err.str();
    SplitSummary(run);
    run.Summary = WithoutClock(run.Summary);
    return run;
}

#ifdef TARNELO_LOOKUP
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// The program itself, as a user runs it: what it maps and loads is its own.
inline TRun RunProgram(std::vector<std::string> args) {
    args.insert(args.begin(), TARNELO_LOOKUP);
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        throw std::runtime_error("pipe");
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(err[0]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    TRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.Out, &run.Err};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(chunk, static_cast<size_t>(got));
            }
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
    SplitSummary(run);
    run.Summary = WithoutClock(run.Summary);
    return run;
}
#endif
