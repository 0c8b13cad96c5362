#ifndef ORVEX_TEST_PROMPTLY_H
#define ORVEX_TEST_PROMPTLY_H

#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace orvex {
namespace test {

// Generous: only a call that blocks on the wire takes this long.
constexpr auto kPromptly = std::chrono::seconds(10);

// Runs `f` on another thread and says whether it ended within kPromptly. Past that the
// thread is detached, so that the test reports a hang instead of hanging; what `f` refers
// to must then outlive the test (a failing test ends the process soon anyway).
template <class F>
bool endsPromptly(F f) {
    std::packaged_task<void()> task(std::move(f));
    std::future<void> done = task.get_future();
    std::thread(std::move(task)).detach();
    return done.wait_for(kPromptly) == std::future_status::ready;
}

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TEST_PROMPTLY_H
