#pragma once

#include "EventLoop.h"
#include "Servers.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The one way the run asks anything: a batch of questions, each to one of the batch's targets,
// all of them in one run of the event loop.

// A question for the target at its place in the batch's targets. A target without an address
// is asked nothing: its question ends as unresolved.
struct TBatchQuestion {
    size_t Target = 0;
    TQuestion Ask;
};

// Questions and the targets they go to.
struct TBatch {
    std::vector<TTarget> Targets;
    std::vector<TBatchQuestion> Questions;
};

struct TBatchLimits {
    int TimeoutMs = DnsProtocol::DefaultTimeoutMs;
    int Tries = 1; // datagrams per UDP query within the time limit
    // Exchanges in flight at most, within the descriptors to be had.
    size_t Jobs = 10000;
    // Called about every 100 ms while the batch runs, with the batch's size.
    std::function<void(size_t asked, size_t total, size_t done, size_t failed)> Progress;
};

// What the loop runs for a question to a target.
TExchangeRequest RequestOf(TTarget target, TQuestion question);

// Question i and its target, asked for only when it is about to start: a long list of servers
// costs memory only for the questions in flight.
using TBatchSource = std::function<std::pair<TTarget, TQuestion>(size_t)>;

// Asks count questions; done(i, outcome) is called once per question, in the order they end.
// Throws std::system_error when the event loop cannot be had.
void AskAll(size_t count, const TBatchSource& question, const TBatchLimits& limits,
            const TOutcomeSink& done);
void AskAll(const std::vector<TTarget>& targets, const std::vector<TBatchQuestion>& questions,
            const TBatchLimits& limits, const TOutcomeSink& done);

// Questions given while the batch runs (the rounds of a walk, say): next() gives a target and a
// question, or none while the questions to come wait on answers still out; the batch ends when
// nothing is in flight and next() gives none. done numbers the questions in the order given.
using TBatchFeed = std::function<std::optional<std::pair<TTarget, TQuestion>>()>;
void AskFed(const TBatchFeed& next, const TBatchLimits& limits, const TOutcomeSink& done);
