#include "Fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TARNELO_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNELO_FIBER_ASAN 1
#endif
#endif

#ifdef TARNELO_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// Reserved, not committed: only the pages a run touches cost memory. The sanitizer's frames
// are several times larger.
#ifdef TARNELO_FIBER_ASAN
constexpr size_t StackBytes = size_t{4} << 20;
#else
constexpr size_t StackBytes = size_t{1} << 20;
#endif

thread_local TFiber* GCurrent = nullptr;

// Stacks of ended fibers, kept for the next ones: a list of domains would otherwise map, fault in
// and unmap a stack per domain. At most as many are kept as ran at once, up to a bound.
constexpr size_t KeptStacks = 1024;
thread_local std::vector<void*> GKept;

struct TKeptStacks {
    ~TKeptStacks() {
        for (void* stack : GKept) {
            ::munmap(stack, StackBytes + static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
        }
    }
};
thread_local TKeptStacks GKeptOwner;

} // namespace

struct TFiber::TContext {
    ucontext_t Own{};
    ucontext_t Caller{};
    void* Stack = nullptr;
    size_t Guard = 0;
    // The sanitizer's view of the stack being left, kept across a switch.
    void* FakeStack = nullptr;
    const void* CallerBottom = nullptr;
    size_t CallerSize = 0;

    ~TContext() {
        if (Stack != nullptr && GKept.size() < KeptStacks) {
            (void)&GKeptOwner;
            GKept.push_back(Stack);
        } else if (Stack != nullptr) {
            ::munmap(Stack, StackBytes + Guard);
        }
    }
};

namespace {

#ifdef TARNELO_FIBER_ASAN
void StartSwitch(void** fake, const void* bottom, size_t size) {
    __sanitizer_start_switch_fiber(fake, bottom, size);
}
void FinishSwitch(void* fake, const void** bottom, size_t* size) {
    __sanitizer_finish_switch_fiber(fake, bottom, size);
}
#else
void StartSwitch(void**, const void*, size_t) {}
void FinishSwitch(void*, const void**, size_t*) {}
#endif

// A kept stack, or a new one with its guard page.
void* TakeStack(size_t guard) {
    if (!GKept.empty()) {
        void* stack = GKept.back();
        GKept.pop_back();
        return stack;
    }
    void* memory = ::mmap(nullptr, StackBytes + guard, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // An overflow faults on the guard page instead of writing over another fiber's stack.
    ::mprotect(memory, guard, PROT_NONE);
    return memory;
}

} // namespace

TFiber::TFiber(std::function<void()> body)
    : FBody(std::move(body)), FContext(std::make_unique<TContext>()) {
    TContext& c = *FContext;
    c.Guard = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    c.Stack = TakeStack(c.Guard);
    if (::getcontext(&c.Own) != 0) {
        throw std::system_error(errno, std::generic_category(), "getcontext");
    }
    c.Own.uc_stack.ss_sp = static_cast<char*>(c.Stack) + c.Guard;
    c.Own.uc_stack.ss_size = StackBytes;
    c.Own.uc_link = &c.Caller;
    // makecontext passes ints only: the pointer goes in two halves.
    const auto self = reinterpret_cast<uintptr_t>(this);
    ::makecontext(&c.Own, reinterpret_cast<void (*)()>(&TFiber::Enter), 2,
                  static_cast<unsigned>(self & 0xffffffffU),
                  static_cast<unsigned>(static_cast<uint64_t>(self) >> 32));
}

TFiber::~TFiber() = default;

void TFiber::Enter(unsigned low, unsigned high) {
    auto* self = reinterpret_cast<TFiber*>(
        static_cast<uintptr_t>((static_cast<uint64_t>(high) << 32) | static_cast<uint64_t>(low)));
    TContext& c = *self->FContext;
    FinishSwitch(nullptr, &c.CallerBottom, &c.CallerSize);
    try {
        self->FBody();
    } catch (...) {
        self->FFailure = std::current_exception();
    }
    self->FDone = true;
    self->FBody = nullptr;
    // The stack is left for good: the sanitizer may drop what it knew of it.
    StartSwitch(nullptr, c.CallerBottom, c.CallerSize);
}

void TFiber::Resume() {
    if (FDone) {
        return;
    }
    TFiber* const previous = GCurrent;
    GCurrent = this;
    TContext& c = *FContext;
    StartSwitch(&c.FakeStack, static_cast<char*>(c.Stack) + c.Guard, StackBytes);
    ::swapcontext(&c.Caller, &c.Own);
    FinishSwitch(c.FakeStack, nullptr, nullptr);
    GCurrent = previous;
    if (FFailure) {
        std::rethrow_exception(std::exchange(FFailure, nullptr));
    }
}

TFiber* TFiber::Current() {
    return GCurrent;
}

void TFiber::Yield() {
    TFiber* const self = GCurrent;
    if (self == nullptr) {
        return;
    }
    TContext& c = *self->FContext;
    void* fake = nullptr;
    StartSwitch(&fake, c.CallerBottom, c.CallerSize);
    ::swapcontext(&c.Own, &c.Caller);
    FinishSwitch(fake, &c.CallerBottom, &c.CallerSize);
}
