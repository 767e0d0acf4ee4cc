#pragma once

#include "Batch.h"
#include "SmtpDriver.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

// Many runs at once on one thread and one event loop: each run is a job on a fiber of its own;
// whenever a job asks a batch (AskAll, AskFed), its questions join the one loop the jobs share
// and the job waits there until they are answered, then goes on. The phases need no change to
// be driven this way, and questions stay within one budget of exchanges in flight.

using TSharedJob = std::function<void()>;

struct TSharedJobs {
    // The next job, or none while there is none to give now. idle: no job is running, so the
    // source may wait for one (a list read from a pipe whose writer pauses).
    std::function<std::optional<TSharedJob>(bool idle)> Next;
    // Job n (numbered as given) has ended; called on the thread's own stack.
    std::function<void(size_t)> Ended;
    // Jobs running at once at most: each holds a fiber and its touched stack.
    size_t Together = 256;
};

// Runs jobs until Next gives none with none running. Limits: those of the shared loop (a job's
// own batch limits are not consulted). Rethrows what a job threw.
void RunShared(const TSharedJobs& jobs, const TBatchLimits& limits);

// Whether the caller runs as a job of RunShared.
bool InSharedRun();

// AskFed through the shared loop, from inside a job: returns when next gives none and every
// question given is answered.
void AskShared(const TBatchFeed& next, const TOutcomeSink& done);

// RunSmtp, from inside a job through the shared run: the conversations wait with those of the
// other jobs and all go in one loop once no question is out. Elsewhere RunSmtp itself.
std::vector<TSmtpOutcome> TalkSmtp(const std::vector<TSmtpTarget>& targets,
                                   const TSmtpSettings& settings);
