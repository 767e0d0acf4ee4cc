// Many jobs on one event loop, each on a fiber: every batch a job asks comes back to it whole,
// a fed batch's next question goes out once the answer it waits on is in, and a job that
// throws ends the run with its exception.

#include "Answers.h"
#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "Servers.h"
#include "SharedLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace TestDns;

// Answers every MX question for NAME with one record, 10 h.NAME.
TNameServerScript Prefixing() {
    return AnswerWith([](const std::string& query) {
        return Reply(query, {Record(Pointer(12), 15, MxData(10, "h." + QuestionName(query)))});
    });
}

TQuestion Mx(const std::string& name) {
    TQuestion q;
    q.Name = name;
    return q;
}

std::string HostOf(const TExchangeOutcome& o) {
    const std::vector<TMailHost> hosts = MailHostsOf(o.Result.Reply);
    return hosts.empty() ? "(none)" : hosts[0].Host;
}

TEST(SharedRuns, EveryJobGetsItsOwnAnswersAndFedRoundsGoOn) {
    const TFakeNameServer server("127.124.0.231", Prefixing());
    const TTarget target = TargetOf("127.124.0.231");
    constexpr size_t Count = 40;
    std::vector<std::vector<std::string>> all(Count);
    std::vector<std::vector<std::string>> walks(Count);
    std::vector<size_t> ended;
    size_t given = 0;
    size_t calls = 0;
    size_t running = 0;
    size_t most = 0;
    TSharedJobs jobs;
    jobs.Together = 6;
    jobs.Next = [&](bool idle) -> std::optional<TSharedJob> {
        // A source with none for now while jobs run, as a pipe whose writer pauses.
        if (given == Count || (!idle && calls++ % 3 == 0)) {
            return std::nullopt;
        }
        const size_t j = given++;
        return [&, j] {
            most = std::max(most, ++running);
            const std::string tag = "j" + std::to_string(j);
            // An empty batch returns at once; a batch of three comes back whole.
            AskAll(0, nullptr, {}, nullptr);
            AskAll(
                3,
                [&](size_t i) { return std::make_pair(target, Mx(tag + "-" + std::to_string(i))); },
                {},
                [&](size_t i, TExchangeOutcome&& o) {
                    all[j].resize(3);
                    all[j][i] = HostOf(o);
                });
            // Three rounds, each asking for the host the last answer named.
            std::string name = tag;
            bool waiting = false;
            AskFed(
                [&]() -> std::optional<std::pair<TTarget, TQuestion>> {
                    if (waiting || walks[j].size() == 3) {
                        return std::nullopt;
                    }
                    waiting = true;
                    return std::make_pair(target, Mx(name));
                },
                {},
                [&](size_t, TExchangeOutcome&& o) {
                    name = HostOf(o);
                    walks[j].push_back(name);
                    waiting = false;
                });
            --running;
        };
    };
    jobs.Ended = [&](size_t n) { ended.push_back(n); };
    TBatchLimits limits;
    limits.TimeoutMs = 2000;
    limits.Jobs = 8;
    RunShared(jobs, limits);

    ASSERT_EQ(ended.size(), Count);
    std::sort(ended.begin(), ended.end());
    for (size_t j = 0; j < Count; ++j) {
        const std::string tag = "j" + std::to_string(j);
        EXPECT_EQ(ended[j], j);
        EXPECT_EQ(all[j], (std::vector<std::string>{"h." + tag + "-0", "h." + tag + "-1",
                                                    "h." + tag + "-2"}));
        EXPECT_EQ(walks[j], (std::vector<std::string>{"h." + tag, "h.h." + tag, "h.h.h." + tag}));
    }
    EXPECT_GT(most, 1u) << "the jobs ran at once";
    EXPECT_LE(most, 6u);
    EXPECT_FALSE(InSharedRun());
}

TEST(SharedRuns, WhatAJobThrowsEndsTheRun) {
    const TFakeNameServer server("127.124.0.232", Prefixing());
    const TTarget target = TargetOf("127.124.0.232");
    size_t given = 0;
    TSharedJobs jobs;
    jobs.Next = [&](bool) -> std::optional<TSharedJob> {
        if (given == 5) {
            return std::nullopt;
        }
        const size_t j = given++;
        return [&, j] {
            AskAll(
                1, [&](size_t) { return std::make_pair(target, Mx("x.test")); }, {},
                [](size_t, TExchangeOutcome&&) {});
            if (j == 2) {
                throw std::runtime_error("job 2");
            }
        };
    };
    jobs.Ended = [](size_t) {};
    TBatchLimits limits;
    limits.TimeoutMs = 2000;
    EXPECT_THROW(RunShared(jobs, limits), std::runtime_error);
    EXPECT_FALSE(InSharedRun());
}

} // namespace
