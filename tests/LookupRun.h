#pragma once

// Runs tarnelo-lookup in the test process and splits what it printed: the blocks, and the
// summary that follows them in the default mode.

#include "Lookup.h"

#include <chrono>
#include <sstream>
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
    static const char* const starts[] = {"Agreement: ", "No authoritative", "No clear majority",
                                         "Authoritative answer differs"};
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
    for (const char* start : {"DNSSEC: ", "Signatures expire", "Problem: DNSSEC: "}) {
        for (size_t at = run.Summary.find(std::string("\n") + start); at != std::string::npos;
             at = run.Summary.find(std::string("\n") + start, at)) {
            const size_t end = run.Summary.find('\n', at + 1);
            run.Dnssec += run.Summary.substr(at + 1, end - at);
            run.Summary.erase(at + 1, end - at);
        }
    }
}

// The summary with the clock time of "(until HH:MM UTC)" written as HH:MM, for comparing.
inline std::string WithoutClock(std::string text) {
    for (size_t at = text.find("(until "); at != std::string::npos;
         at = text.find("(until ", at + 1)) {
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
