#ifndef ORVEX_TEST_PROMPTLY_H
#define ORVEX_TEST_PROMPTLY_H

// Hang guards: a call that blocks on the wire fails its test instead of stalling the suite,
// and a wait for a condition that another thread makes true ends at a bound.

#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace orvex {
namespace test {

// Generous: only a call that blocks on the wire takes this long.
constexpr auto kPromptly = std::chrono::seconds(60);

// Runs `f` on a thread of its own and says whether it ended within `limit`. Past that the
// thread is detached, so that the test reports a hang instead of hanging: whatever `f`
// uses must then be owned by it (captured by value or shared), or outlive the test.
template <class Rep, class Period, class F>
bool endsWithin(std::chrono::duration<Rep, Period> limit, F f) {
    std::packaged_task<void()> task(std::move(f));
    std::future<void> done = task.get_future();
    std::thread(std::move(task)).detach();
    return done.wait_for(limit) == std::future_status::ready;
}

template <class F>
bool endsPromptly(F f) {
    return endsWithin(kPromptly, std::move(f));
}

// Polls `holds` until it returns true or `limit` has passed, and says whether it held. The
// pause between polls is short, so the wait ends right after the condition comes true; the
// time orders nothing. Tests use eventually() (Eventually.h), which says what never held.
template <class Rep, class Period, class Pred>
bool holdsWithin(std::chrono::duration<Rep, Period> limit, Pred holds) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return holds();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TEST_PROMPTLY_H
