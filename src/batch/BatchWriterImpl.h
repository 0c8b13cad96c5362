#ifndef ORVEX_BATCH_BATCH_WRITER_IMPL_H
#define ORVEX_BATCH_BATCH_WRITER_IMPL_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BatchWriter.h"
#include "batch/Failures.h"
#include "batch/RowBuffer.h"
#include "batch/TabletSink.h"
#include "model/Mutex.h"
#include "model/ThreadAnnotations.h"

// The state of a BatchWriter.
//
// Rows live in three places, all counted by `rows_` and `bytes_` until their send has ended:
// open buffers (one per device or table, in the shard the key hashes to), full buffers
// waiting for the background thread (in the same shard), and the buffers of the send in
// progress (owned by the sending thread). A producer checks and copies its row before it
// takes any lock (PreparedRow), then holds only its shard's lock to append it, so producers
// of different devices add side by side.
//
// Lock order (a thread holding a lock never waits for one above it):
//   closeMu_      one close() at a time; held across the closing send
//   the send slot (slotMu_/sending_): one send at a time, so the session sees one caller;
//                 taken with a deadline, held across the send without a mutex held
//   Shard::mu     one shard at a time, never two
//   signalMu_, stateMu_, roomMu_, slotMu_: leaves, never two at once
// No lock is held while sending, making tablets or calling the error callback.
class BatchWriter::Impl {
public:
    Impl(std::unique_ptr<orvex::batch::TabletSink> sink, BatchWriterOptions options);
    // REQUIRES: close() has run (the background thread is joined).
    ~Impl();

    void add(const std::string& key, const orvex::batch::RowView& row, bool tableRow);
    void flush();
    void close();
    size_t bufferedRows() const { return rows_.load(); }
    size_t bufferedBytes() const { return bytes_.load(); }
    void setErrorCallback(ErrorCallback callback);

private:
    using Clock = std::chrono::steady_clock;
    using Buffers = std::vector<std::unique_ptr<orvex::batch::RowBuffer>>;

    struct Open {
        std::unique_ptr<orvex::batch::RowBuffer> rows;
        Clock::time_point due;  // maxDelayMs after its first row
    };
    struct Shard {
        orvex::Mutex mu{orvex::LockRank::BatchShard, "BatchWriter shard"};
        std::unordered_map<std::string, Open> open GUARDED_BY(mu);
        Buffers full GUARDED_BY(mu);
        // No open buffer is due before this (one that left may have been).
        Clock::time_point earliestDue GUARDED_BY(mu) = Clock::time_point::max();
        // The columns of the last buffer made with columns of its own: a new buffer whose row
        // names them shares them.
        std::shared_ptr<orvex::batch::Columns> recent GUARDED_BY(mu);
    };
    static constexpr size_t kShards = 32;
    // How long past its deadline close() waits for a send in progress to hand back its rows.
    static constexpr std::chrono::milliseconds kSlotMargin{500};

    enum class Take {
        Due,  // full buffers and buffers past their delay
        All,  // everything
    };

    Shard& shardOf(const std::string& key);
    // Counts a row of `bytes` in, or returns false when it would pass a bound.
    bool reserve(size_t bytes);
    void release(size_t rows, size_t bytes);
    // Waits until a row of `bytes` could fit, asking the thread to send everything. Raises
    // when the writer closes or `deadline` passes. REQUIRES: no lock held.
    void waitForRoom(size_t bytes, Clock::time_point deadline);
    // Tells the background thread there is work: something full, or a drain asked.
    void wake(bool drain);
    // Tells the background thread of a deadline at `at`.
    void dueAt(Clock::time_point at);

    // The background thread: sends what is due until stop_.
    void run();
    // Takes what `take` selects out of the shards and sends it, holding the send slot, which
    // it waits for until `giveUpAt`; false when the slot did not come by then. Failures of a
    // background send go to pending_ (before the slot is released, so a flush() after it
    // sees them); those of a caller's send are appended to `failures`. The callback gets
    // each failure. REQUIRES: no lock held.
    bool sendTaken(Take take, bool background, std::vector<BatchWriteFailure>& failures);
    // Moves what `take` selects out of `shard` into `taken` (a buffer is due a little before
    // its time, so that a scan of the shard takes many at once); lowers `nextDue` to the
    // shard's next due time. REQUIRES: shard.mu held.
    void takeFrom(Shard& shard, Take take, Clock::time_point now, Buffers& taken,
                  Clock::time_point& nextDue) REQUIRES(shard.mu);
    // Takes what `take` selects out of every shard.
    Buffers takeBuffers(Take take);
    // Sends `taken` in calls that end by what `end` gives as each starts, and stops counting
    // their rows. REQUIRES: the send slot held, or `end` already passed (nothing is sent).
    std::vector<BatchWriteFailure> sendBuffers(Buffers& taken,
                                               const std::function<Clock::time_point()>& end);
    // Reports every buffered row lost, with its tablets, sending nothing.
    void giveUpBuffered(std::vector<BatchWriteFailure>& failures);
    bool acquireSlot(Clock::time_point deadline);
    void releaseSlot();
    // When calls stop being made: the close deadline once close() started, else never.
    Clock::time_point giveUpAt() const;
    // The deadline of a call that starts now: closeTimeoutMs from now (none when 0), and no
    // later than close()'s, so that close() never waits longer for a send of its writer.
    Clock::time_point callEnd() const;
    void callBack(const std::vector<BatchWriteFailure>& failures);
    // Raises pending_, if any, as BatchWriteException. REQUIRES: no lock held.
    void raisePending();
    // Raises the merged failures of `own` and of pending_, if any. REQUIRES: no lock held.
    void raiseFailures(std::vector<BatchWriteFailure> own);
    // Raises OrvexException when this thread runs this writer's error callback.
    void refuseFromCallback(const char* call) const;

    const BatchWriterOptions options_;
    const std::unique_ptr<orvex::batch::TabletSink> sink_;

    std::array<Shard, kShards> shards_;
    std::atomic<size_t> rows_{0};
    std::atomic<size_t> bytes_{0};
    std::atomic<bool> closed_{false};       // adds refused; set before the last send
    std::atomic<bool> hasPending_{false};   // pending_ holds a failure
    std::atomic<int64_t> closeBy_{INT64_MAX};  // steady-clock ticks of close()'s deadline

    orvex::Mutex closeMu_{orvex::LockRank::BatchClose, "BatchWriter::closeMu_"};

    orvex::Mutex slotMu_{orvex::LockRank::BatchSlot, "BatchWriter::slotMu_"};
    std::condition_variable slotFree_;
    bool sending_ GUARDED_BY(slotMu_) = false;

    orvex::Mutex signalMu_{orvex::LockRank::BatchSignal, "BatchWriter::signalMu_"};
    std::condition_variable work_;  // the background thread: something to do, or stop_
    bool wake_ GUARDED_BY(signalMu_) = false;   // a buffer is full
    bool drain_ GUARDED_BY(signalMu_) = false;  // an adder waits for room: send everything
    bool stop_ GUARDED_BY(signalMu_) = false;
    Clock::time_point nextDue_ GUARDED_BY(signalMu_) = Clock::time_point::max();

    orvex::Mutex roomMu_{orvex::LockRank::BatchRoom, "BatchWriter::roomMu_"};
    std::condition_variable room_;  // adders: rows left the buffer, or the writer closed

    orvex::Mutex stateMu_{orvex::LockRank::BatchState, "BatchWriter::stateMu_"};
    orvex::batch::FailureLog pending_ GUARDED_BY(stateMu_);  // background failures
    std::shared_ptr<ErrorCallback> callback_ GUARDED_BY(stateMu_);

    std::thread thread_;  // started last, joined by close()
};

#endif  // ORVEX_BATCH_BATCH_WRITER_IMPL_H
