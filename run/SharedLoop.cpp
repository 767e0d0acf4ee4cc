/*
 * Runs many jobs, each on a fiber of its own, against one shared exchange loop driven by AskFed. A
 * job's AskShared or TalkSmtp posts a record that lives on the job's stack, then yields.
 * TScheduler feeds the loop questions from the posted batches and routes each answer back to its
 * batch's sink. It resumes a job once every question the job gave is answered or its SMTP
 * conversations are done. Jobs are started and resumed only from FeedQuestion, so they run inside
 * the loop's feed callback, and they reach the scheduler through GScheduler, which is set only
 * while RunShared runs.
 */
#include "SharedLoop.h"

#include "Fiber.h"
#include "SmtpDriver.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Thrown inside the jobs still waiting when the run ends by an exception, to unwind their
// stacks; no std::exception, so that no phase takes it for a failure of its own.
struct TRunCancelled {};

struct TJobState;

// One batch a job waits on.
struct TWaiting {
    // Borrowed from AskShared's caller; they stay valid because that call does not return until
    // the batch is done.
    const TBatchFeed* Next = nullptr;
    const TOutcomeSink* Done = nullptr;
    TJobState* Job = nullptr;
    // Given counts the questions this batch has handed out, and Finished counts the answers taken
    // back; the job wakes only when the two are equal and the feed gives none.
    size_t Given = 0;
    size_t Finished = 0;
    // Set while the batch sits in FReady, so a batch requeued by several answers appears there
    // only once.
    bool Queued = false;
};

// One job's SMTP conversations, held until no question is out.
struct TTalking {
    // Borrowed from TalkSmtp's frame, which stays put while the job waits; TalkAll fills Outcomes
    // before the job is made runnable.
    const std::vector<TSmtpTarget>* Targets = nullptr;
    const TSmtpSettings* Settings = nullptr;
    std::vector<TSmtpOutcome>* Outcomes = nullptr;
    TJobState* Job = nullptr;
};

struct TJobState {
    // Numbers jobs in start order; Ended receives this number.
    size_t Number = 0;
    std::unique_ptr<TFiber> Fiber;
};

class TScheduler {
public:
    explicit TScheduler(const TSharedJobs& jobs) : FJobs(jobs) {}

    // Tries these in order: a question from a ready batch, resuming woken jobs (which may post new
    // batches), starting another job while fewer than Together (at least one) are active, and then
    // the waiting SMTP conversations. None means nothing can be fed now, and Next gets idle only
    // when no job is active.
    std::optional<std::pair<TTarget, TQuestion>> FeedQuestion() {
        for (;;) {
            if (auto question = FromReady()) {
                return question;
            }
            if (!FRunnable.empty()) {
                ResumeRunnable();
                continue;
            }
            if (FActive.size() < std::max<size_t>(FJobs.Together, 1)) {
                if (auto job = FJobs.Next(FActive.empty())) {
                    Start(std::move(*job));
                    continue;
                }
            }
            // RunSmtp runs to its end inside this call and no answer is taken meanwhile, so the
            // conversations wait until no question is out.
            if (FInFlight.empty() && !FTalking.empty()) {
                TalkAll();
                continue;
            }
            return std::nullopt;
        }
    }

    // index is the FGiven number that FromReady gave the question, so the loop must number
    // questions in the order they were fed. The sink gets the question's number within its batch,
    // and requeuing lets the batch give more or, once it is fully answered, wake its job.
    void Take(size_t index, TExchangeOutcome&& outcome) {
        const auto node = FInFlight.extract(index);
        TWaiting& w = *node.mapped().first;
        ++w.Finished;
        (*w.Done)(node.mapped().second, std::move(outcome));
        Queue(w);
    }

    void Post(TWaiting& w) {
        w.Job = FRunning;
        Queue(w);
    }

    void Post(TTalking& t) {
        t.Job = FRunning;
        FTalking.push_back(&t);
    }

    bool Cancelling() const { return FCancelling; }

    // The run ends by an exception: every job still waiting unwinds, so that what its frames
    // own is freed.
    void Cancel() noexcept {
        // With the flag set, each job resumed below throws TRunCancelled as it returns from Yield,
        // which unwinds its stack. The queues are cleared first because their entries point into
        // those stacks.
        FCancelling = true;
        FReady.clear();
        FInFlight.clear();
        FRunnable.clear();
        FTalking.clear();
        for (auto& [raw, job] : FActive) {
            try {
                FRunning = raw;
                job->Fiber->Resume();
            } catch (...) {
                // What the job said as it unwound goes with it.
            }
        }
        FRunning = nullptr;
        // Cleared after the loop, not erased inside it, so the range being walked stays intact.
        FActive.clear();
    }

private:
    void Queue(TWaiting& w) {
        if (!w.Queued) {
            w.Queued = true;
            FReady.push_back(&w);
        }
    }

    // A question of the first batch that has one; a batch done with all it gave wakes its job.
    std::optional<std::pair<TTarget, TQuestion>> FromReady() {
        while (!FReady.empty()) {
            TWaiting& w = *FReady.front();
            // Example: a batch gives three questions numbered 7, 8 and 9 by FGiven, which are 0, 1
            // and 2 within the batch; on the fourth call its feed gives none, and it leaves FReady
            // with Given 3 and Finished 0.
            if (auto question = (*w.Next)()) {
                FInFlight.emplace(FGiven++, std::make_pair(&w, w.Given++));
                return question;
            }
            FReady.pop_front();
            w.Queued = false;
            // A batch with answers still out is only dropped from FReady, and each later Take
            // requeues it.
            if (w.Given == w.Finished) {
                FRunnable.push_back(w.Job);
            }
        }
        return std::nullopt;
    }

    // The SMTP conversations of every job that waits on some, in one loop of their own: the
    // domains' mail hosts are talked to together, not one domain after another.
    void TalkAll() {
        std::vector<TTalking*> now;
        now.swap(FTalking);
        for (size_t first = 0; first < now.size();) {
            const TSmtpSettings& settings = *now[first]->Settings;
            size_t end = first;
            std::vector<TSmtpTarget> targets;
            // Only consecutive entries with equal TimeoutMs, Helo and MaxInFlight share a RunSmtp
            // call. Example: settings A, A, B give two calls, the first with both A jobs' targets
            // joined together.
            while (end < now.size() && now[end]->Settings->TimeoutMs == settings.TimeoutMs &&
                   now[end]->Settings->Helo == settings.Helo &&
                   now[end]->Settings->MaxInFlight == settings.MaxInFlight) {
                targets.insert(targets.end(), now[end]->Targets->begin(), now[end]->Targets->end());
                ++end;
            }
            std::vector<TSmtpOutcome> outcomes = RunSmtp(targets, settings);
            // Each job takes back as many outcomes as it gave targets, in order, which relies on
            // RunSmtp giving one outcome per target in order.
            size_t next = 0;
            for (size_t i = first; i < end; ++i) {
                for (size_t k = 0; k < now[i]->Targets->size(); ++k) {
                    now[i]->Outcomes->push_back(std::move(outcomes[next++]));
                }
                FRunnable.push_back(now[i]->Job);
            }
            first = end;
        }
    }

    void Start(TSharedJob&& job) {
        auto state = std::make_unique<TJobState>();
        state->Number = FStarted++;
        state->Fiber = std::make_unique<TFiber>(std::move(job));
        TJobState* raw = state.get();
        FActive.emplace(raw, std::move(state));
        // Resumed at once, so the job runs to its first wait or its end.
        Resume(*raw);
    }

    void ResumeRunnable() {
        std::vector<TJobState*> now;
        now.swap(FRunnable);
        for (TJobState* job : now) {
            Resume(*job);
        }
    }

    void Resume(TJobState& job) {
        FRunning = &job;
        job.Fiber->Resume();
        FRunning = nullptr;
        // Erasing frees the fiber and its stack; Ended then runs on the thread's own stack.
        if (job.Fiber->Done()) {
            const size_t number = job.Number;
            FActive.erase(&job);
            FJobs.Ended(number);
        }
    }

    const TSharedJobs& FJobs;
    std::unordered_map<TJobState*, std::unique_ptr<TJobState>> FActive;
    std::deque<TWaiting*> FReady;
    std::vector<TJobState*> FRunnable;
    std::vector<TTalking*> FTalking;
    // Keyed by the question's number across the run; the value holds its batch and its number
    // within that batch.
    std::unordered_map<size_t, std::pair<TWaiting*, size_t>> FInFlight;
    size_t FGiven = 0;
    size_t FStarted = 0;
    TJobState* FRunning = nullptr;
    bool FCancelling = false;
};

TScheduler* GScheduler = nullptr;

} // namespace

void RunShared(const TSharedJobs& jobs, const TBatchLimits& limits) {
    TScheduler scheduler(jobs);
    // The outer scheduler is restored on every exit, so runs may nest and GScheduler never points
    // at a scheduler that is gone.
    TScheduler* const outer = std::exchange(GScheduler, &scheduler);
    struct TRestore {
        TScheduler* Outer;
        ~TRestore() { GScheduler = Outer; }
    } restore{outer};
    TBatchLimits loop = limits;
    loop.Progress = nullptr;
    try {
        AskFed([&] { return scheduler.FeedQuestion(); }, loop,
               [&](size_t i, TExchangeOutcome&& o) { scheduler.Take(i, std::move(o)); });
    } catch (...) {
        // The waiting jobs unwind before the exception leaves, while the scheduler that holds
        // their fibers still exists.
        scheduler.Cancel();
        throw;
    }
}

bool InSharedRun() {
    // Code on the thread's own stack, such as Next or Ended, is not a job even while a run is on.
    return GScheduler != nullptr && TFiber::Current() != nullptr;
}

void AskShared(const TBatchFeed& next, const TOutcomeSink& done) {
    TScheduler& scheduler = *GScheduler;
    if (scheduler.Cancelling()) {
        throw TRunCancelled{};
    }
    // w lives on this fiber's stack, which stays put while the fiber yields, so the scheduler may
    // keep its address until the fiber resumes.
    TWaiting w;
    w.Next = &next;
    w.Done = &done;
    scheduler.Post(w);
    TFiber::Yield();
    // The fiber resumes either because the batch is done or because Cancel resumed it; only the
    // flag tells the two apart.
    if (scheduler.Cancelling()) {
        throw TRunCancelled{};
    }
}

std::vector<TSmtpOutcome> TalkSmtp(const std::vector<TSmtpTarget>& targets,
                                   const TSmtpSettings& settings) {
    // Outside a job, or with no target, the conversations run here at once.
    if (!InSharedRun() || targets.empty()) {
        return RunSmtp(targets, settings);
    }
    TScheduler& scheduler = *GScheduler;
    if (scheduler.Cancelling()) {
        throw TRunCancelled{};
    }
    std::vector<TSmtpOutcome> outcomes;
    TTalking t;
    t.Targets = &targets;
    t.Settings = &settings;
    t.Outcomes = &outcomes;
    scheduler.Post(t);
    TFiber::Yield();
    if (scheduler.Cancelling()) {
        throw TRunCancelled{};
    }
    return outcomes;
}
