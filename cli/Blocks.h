#pragma once

#include "Probe.h"
#include "Report.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>

// A run's blocks as the terminal shows them: each rendered when its server is done, written in
// its turn, with the progress line out of the way.

// Whether a writer flushes out after each block, and lets standard error flush it first: on a
// terminal, so each block shows as it comes, and where standard error goes to the same file,
// so the two keep their order. Written to a file or a pipe of its own, the output goes in full
// buffers as other tools write there, since a system call per block is much of the cost of a
// long list.
bool FlushEachBlock(const std::ostream& out);

// A block as the output will show it: a server that finished ahead of its turn waits as this,
// which costs about the bytes it shows, not a report of values.
struct TRenderedBlock {
    bool Authoritative = false;
    std::string Out;
    std::string Err;
};

// What shows the blocks: renders a report when its server is done, writes a block in its turn.
class TBlockShow {
public:
    virtual ~TBlockShow() = default;
    virtual TRenderedBlock Render(const TServerReport& report) = 0;
    virtual void Write(TRenderedBlock&& block) = 0;
};

// The one line a run that lasts shows on a terminal's standard error: how far the exchanges
// are. It goes before a block is written and when the run ends.
class TProgressLine {
public:
    TProgressLine(std::ostream& err, int timeoutMs);
    void Show(size_t asked, size_t total, size_t done, size_t failed);
    void Clear();

private:
    std::ostream& FErr;
    int FTimeoutMs;
    std::chrono::steady_clock::time_point FStarted;
    bool FShown = false;
};

// The run's sink for a show: each report rendered as it comes, each block written in its turn
// once every earlier one is out; holds only the rendered blocks that came ahead of their turn.
class TBlocksInTurn : public TProbeSink {
public:
    TBlocksInTurn(TBlockShow& show, TProgressLine& progress) : FShow(show), FProgress(progress) {}
    void Take(size_t turn, const TServerReport& report) override;

private:
    TBlockShow& FShow;
    TProgressLine& FProgress;
    // Blocks from turn FNext on, a place for each: turns come once each and seldom far ahead.
    std::deque<std::optional<TRenderedBlock>> FPending;
    size_t FNext = 0;
};
