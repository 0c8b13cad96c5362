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
// Rows live in three places: open buffers (one per device or table, in the shard the key
// hashes to), full buffers waiting for the background thread (in the same shard), and the
// buffers of the send in progress (owned by the sending thread). A producer checks and copies
// its row before it takes any lock (PreparedRow), then holds only its shard's lock to append
// it, so producers of different devices add side by side.
//
// Counting. What the writer holds counts against maxBufferedBytes: the rows with their
// bookkeeping (RowBuffer::heldBytes) until their send ends, and, while a send runs, an
// estimate of its tablets, its encoded request and the transport's copy (inFlight_). A
// quarter of the bound (at most 16 MiB, sendReserve_) is kept for that: rows are taken only
// while they leave it free, and a send takes its buffers in parts whose estimate fits it.
// Room for rows is handed to the shards in chunks (a shard's credit, under its lock), so
// that a producer touches the shared pool (freeRows_, freeBytes_) once per chunk rather than
// once per row; a producer that finds no room first returns every shard's unused credit.
//
// Lock order (as model/LockRank.h ranks them; a thread holding a lock never waits for one
// above it):
//   closeMu_   (BatchClose)  one close() at a time; held across the closing send
//   sendMu_    (BatchSend)   the send slot: one send at a time, so the session sees one
//                            caller; held across the send, taken with a deadline
//   Shard::mu  (BatchShard)  one shard at a time, never two; held to add a row, or to take
//                            buffers out of the shard: a swap of its lists to take them all,
//                            a pass over its keys to take those due
//   signalMu_, roomMu_, stateMu_ (BatchSignal, BatchRoom, BatchState): leaves, never two at
//                            once
// No lock but the send slot is held while sending, making tablets or calling the error
// callback.
class BatchWriter::Impl {
public:
    Impl(std::unique_ptr<orvex::batch::TabletSink> sink, BatchWriterOptions options);
    // REQUIRES: close() has run (the background thread is joined).
    ~Impl();

    void add(const std::string& key, const orvex::batch::RowView& row, bool tableRow);
    void flush();
    void close();
    size_t bufferedRows() const;
    size_t bufferedBytes() const;
    void setErrorCallback(ErrorCallback callback);

private:
    using Clock = std::chrono::steady_clock;
    using Buffers = std::vector<std::unique_ptr<orvex::batch::RowBuffer>>;

    struct Open {
        std::unique_ptr<orvex::batch::RowBuffer> rows;
        Clock::time_point due;  // maxDelayMs after its first row
    };
    // Aligned to a cache line of its own: producers of different shards share no line.
    struct alignas(64) Shard {
        orvex::Mutex mu{orvex::LockRank::BatchShard, "BatchWriter shard"};
        std::unordered_map<std::string, Open> open GUARDED_BY(mu);
        Buffers full GUARDED_BY(mu);
        // No open buffer is due before this (one that left may have been).
        Clock::time_point earliestDue GUARDED_BY(mu) = Clock::time_point::max();
        // The columns of the last buffer made with columns of its own: a new buffer whose row
        // names them shares them.
        std::shared_ptr<orvex::batch::Columns> recent GUARDED_BY(mu);
        // Room taken from the pool and not used yet.
        size_t creditRows GUARDED_BY(mu) = 0;
        size_t creditBytes GUARDED_BY(mu) = 0;
        // Rows and bytes of the buffers in the shard: written under mu, read by anyone.
        std::atomic<size_t> rows{0};
        std::atomic<size_t> bytes{0};
    };
    static constexpr size_t kShards = 128;
    // How long past its deadline close() waits for a send in progress to hand back its rows.
    static constexpr std::chrono::milliseconds kSlotMargin{500};
    enum class Take {
        Due,  // full buffers and buffers past their delay
        All,  // everything
    };

    Shard& shardOf(const std::string& key);
    // Takes room for a row of `bytes` from the shard's credit, topping it up from the pool;
    // false when the pool has not enough. REQUIRES: shard.mu held.
    bool reserve(Shard& shard, size_t bytes) REQUIRES(shard.mu);
    // Gives the pool back the room of rows whose send ended.
    void release(size_t rows, size_t bytes);
    // Gives the pool back every shard's unused credit. REQUIRES: no lock held.
    void reclaimCredit();
    // What a send holds beyond its rows while it sends `buffer`: tablets, request, transport.
    static size_t inFlightBytes(const orvex::batch::RowBuffer& buffer);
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
    // Takes every buffer of `shard`: under its lock only a swap of its lists.
    void takeAllFrom(Shard& shard, Buffers& taken);
    // Takes what `take` selects out of every shard; counts their rows as sending.
    Buffers takeBuffers(Take take);
    // Sends `taken` in parts whose in-flight estimate fits sendReserve_, in calls that end by
    // what `end` gives as each starts, and stops counting the rows of each part after it.
    // REQUIRES: the send slot held, or `end` already passed (nothing is sent).
    std::vector<BatchWriteFailure> sendBuffers(Buffers& taken,
                                               const std::function<Clock::time_point()>& end);
    // Reports every buffered row lost, with its tablets, sending nothing.
    void giveUpBuffered(std::vector<BatchWriteFailure>& failures);
    bool acquireSlot(Clock::time_point deadline) TRY_ACQUIRE(true, sendMu_);
    void releaseSlot() RELEASE(sendMu_);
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
    const size_t sendReserve_;  // of maxBufferedBytes, kept for the send in progress
    const size_t fullBytes_;    // a buffer of this many payload bytes is sent
    const size_t largestBlock_;  // of a buffer's store
    const size_t chunkRows_;    // room a shard takes from the pool at a time
    const size_t chunkBytes_;

    std::array<Shard, kShards> shards_;
    // The pool of room not handed to a shard; bytes start at maxBufferedBytes - sendReserve_.
    alignas(64) std::atomic<size_t> freeRows_;
    std::atomic<size_t> freeBytes_;
    // Rows and bytes out of the shards, in the send in progress, and its in-flight estimate.
    std::atomic<size_t> sendingRows_{0};
    std::atomic<size_t> sendingBytes_{0};
    std::atomic<size_t> inFlight_{0};
    std::atomic<bool> closed_{false};       // adds refused; set before the last send
    std::atomic<bool> hasPending_{false};   // pending_ holds a failure
    std::atomic<int64_t> closeBy_{INT64_MAX};  // steady-clock ticks of close()'s deadline

    orvex::Mutex closeMu_{orvex::LockRank::BatchClose, "BatchWriter::closeMu_"};
    orvex::TimedMutex sendMu_{orvex::LockRank::BatchSend, "BatchWriter::sendMu_"};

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
