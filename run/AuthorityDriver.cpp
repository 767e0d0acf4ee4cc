#include "Authority.h"
#include "WalkBounds.h"

#include "ByteStrings.h"

#include <algorithm>
#include <chrono>
#include <optional>

// The walk's driver: it asks what the walk gives, all within one budget of time.

namespace {

std::string Shown(std::string_view wire) {
    return WireNamePresented(wire);
}

using TClock = std::chrono::steady_clock;

long long MsUntil(TClock::time_point end) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now()).count();
}

// Runs a walk to its end within the deadline; false when the time ran out first. The detour to
// the parent may take a quarter of the steps' time: it only adds the parent's view.
bool RunWalk(TNsWalk& walk, TClock::time_point deadline, int timeoutMs, int tries,
             bool checkingDisabled) {
    TBatchLimits limits;
    limits.Tries = tries;
    std::optional<TClock::time_point> detourEnd;
    for (TBatch batch = walk.Next(); !batch.Questions.empty(); batch = walk.Next()) {
        long long left = MsUntil(deadline);
        if (left <= 0) {
            return false;
        }
        if (walk.OnDetour()) {
            if (!detourEnd) {
                detourEnd = TClock::now() + std::chrono::milliseconds(
                                                static_cast<long long>(MaxSteps / 4) * timeoutMs);
            }
            left = std::min(left, MsUntil(*detourEnd));
            if (left <= 0) {
                walk.LeaveDetour();
                continue;
            }
        }
        limits.TimeoutMs = static_cast<int>(std::min<long long>(timeoutMs, left));
        for (TBatchQuestion& q : batch.Questions) {
            q.Ask.CheckingDisabled = checkingDisabled;
        }
        AskAll(batch.Targets, batch.Questions, limits,
               [&](size_t n, TExchangeOutcome&& o) { walk.Answer(n, std::move(o)); });
    }
    return true;
}

} // namespace

TAuthority FindAuthority(const std::string& domainWire, const std::vector<TTarget>& vias,
                         int timeoutMs, int tries, bool checkingDisabled) {
    const TClock::time_point deadline =
        TClock::now() + std::chrono::milliseconds(static_cast<long long>(MaxSteps) * timeoutMs);
    TAuthority authority;
    for (const TTarget& via : vias) {
        TNsWalk walk(domainWire, via);
        const bool inTime = RunWalk(walk, deadline, timeoutMs, tries, checkingDisabled);
        authority = std::move(walk.Authority());
        if (inTime && walk.Found()) {
            return authority;
        }
        // A step cut short by the budget fails for want of time, whatever it failed on.
        if (!inTime || TClock::now() >= deadline) {
            authority.Problem = TAuthorityProblem(TAuthorityProblem::TKind::OutOfTime,
                                                  Shown(domainWire), {}, MaxSteps);
            authority.Problem.TimeoutMs = timeoutMs;
            return authority;
        }
    }
    if (vias.empty()) {
        authority.Problem = TAuthorityProblem(TAuthorityProblem::TKind::NoViaAddress);
    }
    return authority;
}
