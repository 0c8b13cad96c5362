#ifndef ORVEX_BATCH_BATCH_WRITER_IMPL_H
#define ORVEX_BATCH_BATCH_WRITER_IMPL_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BatchWriter.h"
#include "batch/Failures.h"
#include "batch/RowBuffer.h"
#include "batch/TabletSink.h"

// The state of a BatchWriter.
//
// Rows live in three places, all counted by `buffered_` until their send has ended: open
// buffers (one per device or table, in `open_`), full buffers waiting for the background
// thread (`full_`), and the buffers of the send in progress (owned by the sending thread).
//
// Locks, always taken in this order, none held while waiting on another writer's lock:
//  - closeMu_: one close() at a time;
//  - flushMu_: one send at a time, so the session sees one caller. Held across the send;
//  - mu_: everything GUARDED_BY(mu_) below. Never held while sending, converting rows into
//    tablets or calling the error callback; add() takes only this one.
class BatchWriter::Impl {
public:
    Impl(std::unique_ptr<orvex::batch::TabletSink> sink, BatchWriterOptions options);
    // REQUIRES: close() has run (the background thread is joined).
    ~Impl();

    void add(const std::string& key, const orvex::batch::RowView& row, bool tableRow);
    void flush();
    void close();
    size_t bufferedRows() const;
    void setErrorCallback(ErrorCallback callback);

private:
    using Clock = std::chrono::steady_clock;
    using Buffers = std::vector<std::unique_ptr<orvex::batch::RowBuffer>>;

    struct Open {
        std::unique_ptr<orvex::batch::RowBuffer> rows;
        uint64_t serial;  // tells this buffer from a later one of the same key
    };
    struct Deadline {
        Clock::time_point at;
        std::string key;
        uint64_t serial;
    };
    enum class Take {
        Due,  // full buffers, buffers past their delay, everything when a drain was asked
        All,  // everything
    };

    // The background thread: sends what is due until stop_.
    void run();
    // Takes what `take` selects out of the buffers and sends it. Failures of a background
    // send go to pending_ (before the flush lock is released, so a flush() after it sees
    // them); those of a caller's send are returned to it. The callback gets each failure.
    // REQUIRES: flushMu_ not held, mu_ not held.
    std::vector<BatchWriteFailure> sendTaken(Take take, bool background);
    // REQUIRES: mu_ held.
    Buffers takeLocked(Take take);
    // Whether the oldest open buffer is past its delay; drops deadlines of buffers that were
    // sent already. REQUIRES: mu_ held.
    bool dueLocked(Clock::time_point now);
    bool workLocked(Clock::time_point now);
    // Raises the merged failures of `own` and of pending_, if any. REQUIRES: mu_ not held.
    void raiseFailures(std::vector<BatchWriteFailure> own);
    // Waits for room for one row. REQUIRES: `lock` holds mu_.
    void waitForRoom(std::unique_lock<std::mutex>& lock);

    const BatchWriterOptions options_;
    const std::unique_ptr<orvex::batch::TabletSink> sink_;

    std::mutex closeMu_;
    std::mutex flushMu_;
    mutable std::mutex mu_;
    std::condition_variable work_;  // the background thread: something due, or stop_
    std::condition_variable room_;  // adders: rows left the buffer, or closed_

    std::unordered_map<std::string, Open> open_;  // GUARDED_BY(mu_)
    Buffers full_;                                // GUARDED_BY(mu_)
    std::deque<Deadline> deadlines_;              // GUARDED_BY(mu_); in time order
    uint64_t nextSerial_ = 0;                     // GUARDED_BY(mu_)
    size_t buffered_ = 0;                         // GUARDED_BY(mu_)
    bool drain_ = false;                          // GUARDED_BY(mu_); an adder waits for room
    bool closed_ = false;                         // GUARDED_BY(mu_); adds refused
    bool stop_ = false;                           // GUARDED_BY(mu_); the thread ends
    orvex::batch::FailureLog pending_;            // GUARDED_BY(mu_); background failures
    std::shared_ptr<ErrorCallback> callback_;     // GUARDED_BY(mu_)

    std::thread thread_;  // started last, joined by close()
};

#endif  // ORVEX_BATCH_BATCH_WRITER_IMPL_H
