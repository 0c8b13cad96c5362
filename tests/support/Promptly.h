#ifndef ORVEX_TEST_PROMPTLY_H
#define ORVEX_TEST_PROMPTLY_H

// Hang guards: a call that blocks on the wire fails its test instead of stalling the suite.

#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace orvex {
namespace test {

// Generous: only a call that blocks on the wire takes this long.
constexpr auto kPromptly = std::chrono::seconds(10);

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

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TEST_PROMPTLY_H
