// Four threads share a pool of two sessions: each writes a tablet for a device of its own,
// then reads its rows back.
//
//   pool_example [host] [port]        (default 127.0.0.1 6667)
//
// A session stays taken while a PooledSession or a PooledSessionDataSet lives: let each go
// before asking the pool again, or a thread can wait for itself until the pool's wait
// (60 s by default) runs out.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "SessionPool.h"

namespace {

constexpr int kThreads = 4;
constexpr size_t kRows = 100;

// Runs on one thread; any failure is counted, not thrown.
void writeAndRead(SessionPool& pool, int worker, std::atomic<int>& failures) {
    const std::string device = "root.pooled.d" + std::to_string(worker);
    try {
        Tablet tablet(device, {{"value", TSDataType::INT64}}, kRows);
        for (size_t row = 0; row < kRows; ++row) {
            tablet.addTimestamp(row, static_cast<int64_t>(row));
            tablet.addValue("value", row, static_cast<int64_t>(worker * 1000 + row));
        }
        pool.insertTablet(tablet);  // takes a session and gives it back

        size_t count = 0;
        {
            PooledSessionDataSet rows = pool.executeQueryStatement("SELECT * FROM " + device);
            while (rows->hasNext()) {
                rows->next();
                ++count;
            }
        }  // the session goes back to the pool here
        std::printf("%s: %zu rows\n", device.c_str(), count);
        if (count != kRows) {
            std::fprintf(stderr, "%s failed: read %zu rows back, not %zu\n", device.c_str(), count,
                         kRows);
            ++failures;
        }
    } catch (const std::exception& e) {  // an exception leaving a thread would end the program
        std::fprintf(stderr, "%s failed: %s\n", device.c_str(), e.what());
        ++failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? std::atoi(argv[2]) : 6667;

    SessionPool pool(host, port, 2);   // the default login, at most two sessions
    pool.setWaitToGetSessionTimeoutMs(10000);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int worker = 0; worker < kThreads; ++worker) {
        threads.emplace_back(writeAndRead, std::ref(pool), worker, std::ref(failures));
    }
    for (std::thread& t : threads) t.join();
    pool.close();
    return failures == 0 ? 0 : 1;
}
