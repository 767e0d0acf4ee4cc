/*
 * Turns lists of questions into exchanges for the event loop. Each AskAll and AskFed call goes one
 * of two ways: inside a shared run the questions are handed to AskShared one at a time, and
 * otherwise RunExchanges runs them with settings built from the batch's limits. Questions are made
 * only when the loop asks for them, so a large batch costs no memory up front.
 */
#include "Batch.h"

#include "Servers.h"
#include "SharedLoop.h"

#include <algorithm>

TExchangeRequest RequestOf(TTarget target, TQuestion question) {
    // The connection of a server's first query serves its later ones again: the channel is
    // shared, not copied.
    return {std::move(target), std::move(question)};
}

namespace {

TLoopSettings LoopSettingsOf(const TBatchLimits& limits) {
    TLoopSettings loop;
    loop.TimeoutMs = limits.TimeoutMs;
    loop.Tries = limits.Tries;
    // In-flight exchanges stay within both the asked Jobs and DescriptorBudget(): with Jobs at
    // 10000 and a budget of 1000, at most 1000 run at once.
    loop.MaxInFlight = std::min(limits.Jobs, DescriptorBudget());
    return loop;
}

} // namespace

void AskAll(size_t count, const TBatchSource& question, const TBatchLimits& limits,
            const TOutcomeSink& done) {
    // On the shared path, questions go out in order 0 to count-1 from a counter, and the limits,
    // Progress included, are not passed on.
    if (InSharedRun()) {
        size_t next = 0;
        AskShared(
            [&]() -> std::optional<std::pair<TTarget, TQuestion>> {
                return next < count ? std::optional(question(next++)) : std::nullopt;
            },
            done);
        return;
    }
    TLoopSettings loop = LoopSettingsOf(limits);
    if (limits.Progress) {
        loop.Progress = [&limits, count](size_t asked, size_t finished, size_t failed) {
            limits.Progress(asked, count, finished, failed);
        };
    }
    RunExchanges(
        count,
        [&](size_t i) {
            auto [target, ask] = question(i);
            return RequestOf(std::move(target), std::move(ask));
        },
        loop, done);
}

void AskAll(const std::vector<TTarget>& targets, const std::vector<TBatchQuestion>& questions,
            const TBatchLimits& limits, const TOutcomeSink& done) {
    AskAll(
        questions.size(),
        [&](size_t i) { return std::make_pair(targets[questions[i].Target], questions[i].Ask); },
        limits, done);
}

void AskFed(const TBatchFeed& next, const TBatchLimits& limits, const TOutcomeSink& done) {
    if (InSharedRun()) {
        AskShared(next, done);
        return;
    }
    RunExchanges(
        [&]() -> std::optional<TExchangeRequest> {
            auto question = next();
            if (!question) {
                return std::nullopt;
            }
            return RequestOf(std::move(question->first), std::move(question->second));
        },
        LoopSettingsOf(limits), done);
}
