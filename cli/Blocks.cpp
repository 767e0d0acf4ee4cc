/*
 * Paces the terminal output of a run. FlushEachBlock decides when to flush, TProgressLine redraws
 * one status line on standard error, and TBlocksInTurn renders reports as they arrive but writes
 * blocks strictly in turn order. A process-wide flag records whether a progress line is on screen,
 * and ProgressLineShown reads it. The progress line is cleared before each block is written.
 */
#include "Blocks.h"

#include "Lookup.h"
#include "Options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <ostream>

namespace {

std::atomic<bool> GProgressShown{false};

} // namespace

namespace {

// Two descriptors are the same file when both device and inode match; if either fstat fails, they
// count as different.
bool SameFile(int a, int b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

} // namespace

bool FlushEachBlock(const std::ostream& out) {
    // Computed on the first call only. Any stream other than std::cout is flushed after every
    // block regardless.
    static const bool paced =
        ::isatty(STDOUT_FILENO) == 1 || SameFile(STDOUT_FILENO, STDERR_FILENO);
    return &out != &std::cout || paced;
}

bool ProgressLineShown() noexcept {
    return GProgressShown.load();
}

TProgressLine::TProgressLine(std::ostream& err, int timeoutMs)
    : FErr(err), FTimeoutMs(timeoutMs), FStarted(std::chrono::steady_clock::now()) {}

void TProgressLine::Show(size_t asked, size_t total, size_t done, size_t failed) {
    const auto elapsed = std::chrono::steady_clock::now() - FStarted;
    // Nothing is shown during the first second, so short runs leave no progress line.
    if (elapsed < std::chrono::seconds(1)) {
        return;
    }
    FErr << "\r" << Program << ": asked " << asked << " of " << total << ", answered "
         << done - failed << ", failed " << failed;
    // Once every request has been sent, the time left is the timeout minus the elapsed time, never
    // below zero: with 5000 ms and 3.2 s gone, it shows "1.8 s left".
    if (asked == total) {
        const double leftS =
            std::max(0.0, FTimeoutMs / 1000.0 - std::chrono::duration<double>(elapsed).count());
        char left[32];
        std::snprintf(left, sizeof left, "%.1f", leftS);
        FErr << ", at most " << left << " s left";
    }
    // The escape \033[K erases anything a longer earlier line left past the cursor.
    FErr << "\033[K" << std::flush;
    FShown = true;
    GProgressShown = true;
}

void TProgressLine::Clear() {
    if (FShown) {
        FErr << "\r\033[K" << std::flush;
        FShown = false;
        GProgressShown = false;
    }
}

void TBlocksInTurn::Take(size_t turn, const TServerReport& report) {
    // at is the offset from the next turn to write; turn < FNext is tested first because at wraps
    // around when turn is behind.
    const size_t at = turn - FNext;
    if (turn < FNext || (at < FPending.size() && FPending[at])) {
        return; // a turn is shown once
    }
    // A turn far ahead grows the deque with empty places up to it.
    if (at >= FPending.size()) {
        FPending.resize(at + 1);
    }
    FPending[at] = FShow.Render(report);
    // Writes every ready block at the front in one run: when turn 0 arrives after turns 1 and 2,
    // all three go out in order.
    while (!FPending.empty() && FPending.front()) {
        FProgress.Clear();
        FShow.Write(std::move(*FPending.front()));
        FPending.pop_front();
        ++FNext;
    }
}
