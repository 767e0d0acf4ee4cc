// Many jobs on one event loop, each on a fiber: every batch a job asks comes back to it whole,
// a fed batch's next question goes out once the answer it waits on is in, and a job that
// throws ends the run with its exception.

#include "Answers.h"
#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "Servers.h"
#include "SharedLoop.h"
#include "SmtpDriver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace TestDns;

// Answers every MX question for NAME with one record, 10 h.NAME.
TNameServerScript Prefixing() {
    // The answer's host is the question's name with "h." in front, so each reply shows which
    // question it answers. Asking for that host again adds one "h." per round.
    return AnswerWith([](const std::string& query) {
        return Reply(query, {Record(Pointer(12), 15, MxData(10, "h." + QuestionName(query)))});
    });
}

TQuestion Mx(const std::string& name) {
    // Only the name is set; every other field keeps TQuestion's defaults.
    TQuestion q;
    q.Name = name;
    return q;
}

std::string HostOf(const TExchangeOutcome& o) {
    const std::vector<TMailHost> hosts = MailHostsOf(o.Result.Reply);
    // A reply with no mail host reads as "(none)", so a missing answer shows up as a plain
    // mismatch.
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
    // Together caps how many jobs run at once, which the check on most at the end holds to 6.
    jobs.Together = 6;
    jobs.Next = [&](bool idle) -> std::optional<TSharedJob> {
        // A source with none for now while jobs run, as a pipe whose writer pauses.
        if (given == Count || (!idle && calls++ % 3 == 0)) {
            return std::nullopt;
        }
        const size_t j = given++;
        // j is copied into each job, while all other state is shared by reference. The vectors
        // outlive RunShared, so the references stay valid.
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
                    // Every callback resizes to 3, so answers can arrive in any order and each
                    // still lands in its own slot i.
                    all[j].resize(3);
                    all[j][i] = HostOf(o);
                });
            // Three rounds, each asking for the host the last answer named.
            std::string name = tag;
            bool waiting = false;
            // The feeder gives a question only when none is waiting and fewer than three answers
            // are in. Returning nothing while waiting means "not yet", so the test needs AskFed to
            // call it again after each answer. The walk for j5 runs j5, h.j5, h.h.j5.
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
            // running drops only after all asks, so most counts jobs that truly overlapped while
            // waiting on answers.
            --running;
        };
    };
    jobs.Ended = [&](size_t n) { ended.push_back(n); };
    TBatchLimits limits;
    limits.TimeoutMs = 2000;
    limits.Jobs = 8;
    RunShared(jobs, limits);

    // Ended must report each job's index once. The order in which jobs end is free, hence the
    // sort.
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

// Job 2 throws only after its answer came back, so the exception leaves from a job that was
// suspended and resumed. RunShared must rethrow it, and no shared run may remain active
// afterwards.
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

// An SMTP peer on every loopback address at port 2525: greets with the address it was reached
// at, answers EHLO and QUIT, and counts the conversations open at once.
class TGreetingPeer {
public:
    TGreetingPeer() {
        // The socket is bound to the zero address, so every 127.x loopback address reaches it.
        // SO_REUSEADDR lets a rerun bind soon after.
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(2525);
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            ::listen(FListen, 64) != 0) {
            throw std::runtime_error("bind port 2525");
        }
        FThread = std::thread([this] { Run(); });
    }
    ~TGreetingPeer() {
        // Run polls with a 20 ms timeout, so it sees FStop within about that time and the join
        // returns.
        FStop = true;
        FThread.join();
        ::close(FListen);
    }
    size_t MostAtOnce() const { return FMost; }

private:
    void Run() {
        std::map<int, std::string> open; // descriptor, bytes not yet a line
        while (!FStop) {
            std::vector<pollfd> fds = {{FListen, POLLIN, 0}};
            for (const auto& entry : open) {
                fds.push_back({entry.first, POLLIN, 0});
            }
            // On a timeout or an error, the loop goes round again so that FStop is checked.
            if (::poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
                sockaddr_in at{};
                socklen_t length = sizeof at;
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
                char address[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &at.sin_addr, address, sizeof address);
                Send(fd, std::string("220 ") + address + " ready\r\n");
                // Inserts an empty buffer for the new conversation. The new socket is not in fds,
                // so it is first polled next round.
                open[fd];
                FMost = std::max(FMost.load(), open.size());
            }
            // Starts at 1 to skip the listening socket at fds[0].
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents != 0 && !Serve(fds[i].fd, open[fds[i].fd])) {
                    ::close(fds[i].fd);
                    open.erase(fds[i].fd);
                }
            }
        }
        for (const auto& entry : open) {
            ::close(entry.first);
        }
    }

    // False once the conversation is over.
    static bool Serve(int fd, std::string& pending) {
        char chunk[512];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return false;
        }
        pending.append(chunk, static_cast<size_t>(got));
        for (size_t end = pending.find("\r\n"); end != std::string::npos;
             end = pending.find("\r\n")) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 2);
            if (line.rfind("QUIT", 0) == 0) {
                Send(fd, "221 bye\r\n");
                return false;
            }
            Send(fd, "250 hello\r\n");
        }
        return true;
    }

    static void Send(int fd, const std::string& text) {
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    int FListen = -1;
    std::atomic<bool> FStop{false};
    std::atomic<size_t> FMost{0};
    std::thread FThread;
};

// The jobs' conversations go together once their questions are answered, each back to its job.
TEST(SharedRuns, TheJobsTalkToTheirMailHostsTogether) {
    const TFakeNameServer server("127.124.0.234", Prefixing());
    const TGreetingPeer peer;
    const TTarget target = TargetOf("127.124.0.234");
    constexpr size_t Count = 6;
    std::vector<std::string> greetings(Count);
    size_t given = 0;
    TSharedJobs jobs;
    jobs.Next = [&](bool) -> std::optional<TSharedJob> {
        if (given == Count) {
            return std::nullopt;
        }
        const size_t j = given++;
        return [&, j] {
            // Each job first waits for an answer, so its SMTP talk starts only after its question
            // is answered.
            AskAll(
                1, [&](size_t) { return std::make_pair(target, Mx("x.test")); }, {},
                [](size_t, TExchangeOutcome&&) {});
            // Each job dials its own loopback address, 127.124.1.(j+1), on port 2525, so its
            // greeting proves it reached the peer by its own route.
            const std::string address = "127.124.1." + std::to_string(j + 1);
            TSmtpSettings settings;
            settings.TimeoutMs = 2000;
            const std::vector<TSmtpOutcome> outcomes =
                TalkSmtp({{"mx.test", address, 2525, {}}}, settings);
            // The greeting is expected without its "220 " code, so TalkSmtp must return only the
            // greeting's text.
            greetings[j] = outcomes.size() == 1 ? outcomes[0].Talk.Greeting : "(none)";
        };
    };
    jobs.Ended = [](size_t) {};
    TBatchLimits limits;
    limits.TimeoutMs = 2000;
    RunShared(jobs, limits);
    for (size_t j = 0; j < Count; ++j) {
        EXPECT_EQ(greetings[j], "127.124.1." + std::to_string(j + 1) + " ready");
    }
    // One after another, at most two would be open at once: one ending, the next starting.
    EXPECT_GE(peer.MostAtOnce(), 3u) << "one domain's hosts did not wait for another's";
}

} // namespace
