#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

// A stackful coroutine on one thread: its body runs on a stack of its own until it yields, and
// goes on where it stopped when resumed. It lets a run's phases, written as plain calls that
// ask a batch and use the answers, wait inside those calls while other runs share the loop.
class TFiber {
public:
    explicit TFiber(std::function<void()> body);
    ~TFiber();
    TFiber(const TFiber&) = delete;
    TFiber& operator=(const TFiber&) = delete;

    // Runs the body until it yields or ends; rethrows what escaped the body.
    void Resume();
    bool Done() const { return FDone; }

    // The fiber running now, or null on the thread's own stack.
    static TFiber* Current();
    // Hands control back to whoever resumed the running fiber.
    static void Yield();

private:
    struct TContext;
    static void Enter(unsigned low, unsigned high);
    std::function<void()> FBody;
    std::unique_ptr<TContext> FContext;
    std::exception_ptr FFailure;
    bool FDone = false;
};
