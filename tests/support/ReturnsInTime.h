#ifndef ORVEX_TEST_RETURNS_IN_TIME_H
#define ORVEX_TEST_RETURNS_IN_TIME_H

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace orvex {
namespace test {

// Runs `call` on a thread of its own and reports whether it returned within `limit`, so that
// a call that hangs fails its test instead of stalling it. A hung call leaves its thread
// behind: whatever the call uses must be owned by it (captured by value or shared).
inline bool returnsWithin(std::chrono::seconds limit, std::function<void()> call) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([call = std::move(call), done] {
        call();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TEST_RETURNS_IN_TIME_H
