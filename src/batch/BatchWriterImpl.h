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
#include <vector>

#include "BatchWriter.h"
#include "batch/BlockMemory.h"
#include "batch/Failures.h"
#include "batch/HeldFailure.h"
#include "batch/MemoryBudget.h"
#include "batch/OpenBuffers.h"
#include "batch/RowBuffer.h"
#include "batch/Sender.h"
#include "batch/TabletSink.h"
#include "model/Mutex.h"
#include "model/ThreadAnnotations.h"

// The state of a BatchWriter.
//
// Rows live in three places: open buffers (one per device or table in each shard, a shard
// being the adding thread's own), full buffers waiting for the background thread (in the same
// shard), and the buffers of the send in progress (owned by the sending thread). A producer
// checks its row before it takes any lock (PreparedRow) and copies its cells there too, but
// for a row of numbers with the names and types of the thread's last full row, whose cells
// are copied once, straight into the buffer. It holds only its own shard's lock to append the
// row, so producers add side by side whatever devices they share. Rows of one device added
// by two threads sit in two buffers, each cut and sent on its own; the rows of one thread
// keep their order.
//
// Counting. What the writer holds counts against maxBufferedBytes, in its budget (budget_,
// batch/MemoryBudget.h): the rows with their bookkeeping (RowBuffer::heldBytes) until the
// call of their last tablet ends, and, while a call runs, an estimate of each tablet made,
// its encoded request and the transport's copy (batch/Sender.h). A quarter of the bound (at
// most 16 MiB) is kept for that: rows are taken only while they leave it free, and the
// sender packs its calls so that the one on the wire and the one made ahead fit it. A call
// of one row larger than that borrows what passes it from room set aside beside the quarter
// when the row was taken (tryAppend, MemoryBudget::setAside), never from room rows hold.
// Room for rows is handed to the shards in chunks (a shard's credit, under its lock), so
// that a producer touches the shared pool once per chunk rather than once per row; a
// producer that finds no room first returns every shard's unused credit. A producer waiting
// for room lets go of its copy of a large row, and copies it again once room came: what it
// holds while it waits is a small row's at most.
//
// Failures. A failure not yet raised holds its tablets, which count against the bound as rows
// do: room is kept for them from the pool when the send fails, and given back once they are
// raised and the error callback, which reads them after the send, is done with them
// (HeldFailure::settle, giveBack); tablets the pool has no room for are handed back counted
// only. A background send takes on no more rows once one of its calls failed while a callback
// is set (Ledger::more), so that its failures are called back within the calls it has made.
// A failure that could not even be held (out of memory) is counted in unreported_ and raised
// counted only.
//
// Out of memory. A row is taken whole or not at all; buffers leave a shard only into a list
// with room for them; a failure is raised whole, or left pending (counted only when
// memory ran out while merging): every row taken is stored or reported, and its room comes
// back, whatever allocation fails.
//
// Lock order: the ranks of model/LockRank.h (closeMu_, then the send slot, then a shard, then
// one leaf), written below as ACQUIRED_AFTER so that clang checks an order within one
// function; every shard lock counts as the one capability anyShard_ there.
// The rules, each written on the functions as EXCLUDES or REQUIRES so that clang checks them
// (tests/thread_safety/cases):
// - No writer lock is held while the error callback runs (callBack).
// - A send runs only with the slot, held by a SlotHold: the functions that send REQUIRE it,
//   and sendBuffers() takes its scope as proof. Rows given up once close()'s deadline has
//   passed take the scope without the slot (GivingUp): nothing is sent then.
// - No shard lock, and no leaf, is held while sending or making tablets; close() holds
//   closeMu_ across its own send, which nothing the send calls takes.
// - No lock is held while waiting for room (waitForRoom).

namespace orvex {
namespace batch {

// Holds a writer's send slot for its scope, released on every way out, an exception's
// included. Waits for it until `deadline` (max: as long as it takes); held() says whether it
// came. The analysis takes it as held either way: a caller returns at once when it is not.
class SCOPED_CAPABILITY SlotHold {
public:
    SlotHold(TimedMutex& slot, SlotScope& scope, std::chrono::steady_clock::time_point deadline)
        ACQUIRE(slot, scope);
    ~SlotHold() RELEASE();
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

    bool held() const { return held_; }

private:
    TimedMutex& slot_;
    bool held_;
};

// Holds the slot scope without the slot, to give rows up once close()'s deadline has passed:
// every call's deadline has passed then, so the sink is never called. Used only when the
// slot did not come by then (a session call outlived its deadline and holds it).
class SCOPED_CAPABILITY GivingUp {
public:
    explicit GivingUp(SlotScope& scope) ACQUIRE(scope);
    ~GivingUp() RELEASE();
    GivingUp(const GivingUp&) = delete;
    GivingUp& operator=(const GivingUp&) = delete;
};

// Held, for the analysis only, while any shard lock is: the shards are many, and what must
// not run under a shard lock EXCLUDES this one capability.
class CAPABILITY("shard lock") AnyShard {};

// A shard's lock. Taken only through a ShardLock, so that holding it also holds AnyShard.
class CAPABILITY("mutex") ShardMutex {
public:
    ShardMutex() = default;
    ShardMutex(const ShardMutex&) = delete;
    ShardMutex& operator=(const ShardMutex&) = delete;

private:
    friend class ShardLock;
    Mutex mu_{LockRank::BatchShard, "BatchWriter shard"};
};

// Holds a shard's lock, and AnyShard, for its scope.
class SCOPED_CAPABILITY ShardLock {
public:
    ShardLock(ShardMutex& shard, AnyShard& any) ACQUIRE(shard, any);
    ~ShardLock() RELEASE();
    ShardLock(const ShardLock&) = delete;
    ShardLock& operator=(const ShardLock&) = delete;

private:
    MutexLock lock_;
};

}  // namespace batch
}  // namespace orvex

class BatchWriter::Impl {
public:
    Impl(std::unique_ptr<orvex::batch::TabletSink> sink, BatchWriterOptions options);
    // REQUIRES: close() has run. Joins the background thread when close() left it running
    // the error callback, and the thread freeing what close() gave up.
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

    // Aligned to a cache line of its own: producers of different shards share no line.
    struct alignas(64) Shard {
        orvex::batch::ShardMutex mu;
        orvex::batch::OpenBuffers open GUARDED_BY(mu);
        Buffers full GUARDED_BY(mu);
        // No open buffer is due before this (one that left may have been).
        Clock::time_point earliestDue GUARDED_BY(mu) = Clock::time_point::max();
        // The columns of the last buffer made with columns of its own: a new buffer whose
        // first row names exactly them shares them (see RowBuffer::plan).
        std::shared_ptr<orvex::batch::Columns> recent GUARDED_BY(mu);
        // Room taken from the budget's pool and not used yet.
        orvex::batch::Credit credit GUARDED_BY(mu);
        // Rows and bytes of the buffers in the shard: written under mu, read by anyone.
        std::atomic<size_t> rows{0};
        std::atomic<size_t> bytes{0};
    };
    static constexpr size_t kShards = 128;
    // How long past close()'s deadline rows given up are still handed back as tablets; the
    // rest are handed back counted only. Well within the 200 ms close() may take past its
    // deadline: the rest is for what follows (the last piece made, the rest counted, the
    // failures merged), which takes time with the count of devices given up, on a loaded
    // machine some tens of ms for a hundred thousand.
    static constexpr std::chrono::milliseconds kHandBackMargin{75};
    // How long past its deadline close() waits for a send in progress to hand back its rows:
    // that send's hand-back ends by kHandBackMargin. Past it, close() counts its own rows
    // without the slot, beside that send.
    static constexpr std::chrono::milliseconds kSlotMargin{125};
    // Calls are taken to be failing for this long after one failed: a producer that has to
    // wait for room gives free heap back meanwhile (batch/HeapReturn.h).
    static constexpr std::chrono::seconds kFailingFor{1};
    static constexpr int64_t kNoFailedCall = INT64_MIN;
    enum class Take {
        Due,  // full buffers and buffers past their delay
        All,  // everything
    };

    // The calling thread's shard: each producing thread has one of its own (until more than
    // kShards produce at once), so producers share no shard lock and no counter line.
    Shard& shardOfThisThread();
    // add()'s steps. Refuses a row of the wrong model, or for a closed writer.
    void checkOpen(bool tableRow) const;
    // Appends the prepared row to its buffer in `shard` when the room it needs (`need`) can
    // be had, `held` (room taken for it beforehand) first; false, with nothing taken, when it
    // cannot (`held` then in the shard's credit). A row too large for the bound raises.
    bool tryAppend(Shard& shard, const std::string& key, uint64_t hash, size_t& need,
                   orvex::batch::Credit& held);
    // Stores the prepared row in `buffer` (`fresh` when it is new, else at `slot`), its room
    // taken: on any failure the row is not taken, the buffer is as it was and the room goes
    // back to the shard's credit. REQUIRES: shard.mu held.
    void storeRow(Shard& shard, orvex::batch::RowBuffer* buffer,
                  std::unique_ptr<orvex::batch::RowBuffer> fresh,
                  size_t slot, uint64_t hash, size_t need) REQUIRES(shard.mu);
    // No room for a row of `need`: raises pending failures, collects unused credit, and
    // waits until `waitUntil`, set at the first wait. Raises when there is no room by then.
    void makeRoom(size_t need, Clock::time_point& waitUntil)
        EXCLUDES(closeMu_, sendMu_, slotScope_, anyShard_, signalMu_, stateMu_);
    // Takes room of `bytes` into `credit` for a large row before it is copied, waiting as
    // makeRoom() does.
    void holdRoom(size_t bytes, orvex::batch::Credit& credit, Clock::time_point& waitUntil)
        EXCLUDES(closeMu_, sendMu_, slotScope_, anyShard_, signalMu_, stateMu_);
    bool hasCallback() EXCLUDES(stateMu_);
    // Gives the pool back every shard's unused credit.
    void reclaimCredit() EXCLUDES(anyShard_);
    // Waits until a row of `bytes` could fit, asking the thread to send everything. Raises
    // when the writer closes or `deadline` passes. No lock held: a producer holding its
    // shard's would keep the sender from taking that shard's rows, which make the room.
    void waitForRoom(size_t bytes, Clock::time_point deadline)
        EXCLUDES(closeMu_, sendMu_, slotScope_, anyShard_, signalMu_, stateMu_);
    // Tells the background thread there is work: something full, or a drain asked.
    void wake(bool drain);
    // Tells the background thread of a deadline at `at`.
    void dueAt(Clock::time_point at);

    // The background thread: sends what is due until stop_.
    void run() EXCLUDES(closeMu_, sendMu_, slotScope_, anyShard_, signalMu_, stateMu_);
    // close()'s end of the background thread: waits for a send it is in to end, then joins
    // it, unless it is running the error callback, which may be waiting for this close();
    // the destructor joins it then.
    void endBackground() EXCLUDES(signalMu_);
    class Ledger;
    // Takes what `take` selects out of the shards and sends it, holding the send slot, which
    // it waits for until `giveUpAt`; false when the slot did not come by then. Failures go
    // to `ledger`: pending_ at once for a background send (so that producers and the next
    // flush() see them), the caller's own list otherwise. No lock held but closeMu_ (close()).
    bool sendTaken(Take take, Ledger& ledger)
        EXCLUDES(sendMu_, slotScope_, anyShard_, signalMu_, stateMu_);
    // Takes what `take` selects and sends it, holding the send slot and no shard lock or leaf.
    void sendHeld(Take take, Ledger& ledger) REQUIRES(sendMu_, slotScope_)
        EXCLUDES(anyShard_, signalMu_, stateMu_);
    // Moves what `take` selects out of `shard` into `taken` (a buffer is due a little before
    // its time, so that a scan of the shard takes many at once); lowers `nextDue` to the
    // shard's next due time. REQUIRES: shard.mu held.
    void takeFrom(Shard& shard, Take take, Clock::time_point now, Buffers& taken,
                  Clock::time_point& nextDue) REQUIRES(shard.mu);
    // Takes every buffer of `shard`: under its lock only a swap of its lists, once `taken`
    // has room for them all.
    void takeAllFrom(Shard& shard, Buffers& taken) EXCLUDES(anyShard_);
    // Takes what `take` selects out of every shard into `taken`; counts their rows as
    // sending. Out of memory it raises with what it took so far in `taken`: the rest stays in
    // the shards, counted, for a later send.
    void takeBuffers(Take take, Buffers& taken) EXCLUDES(anyShard_);
    // Takes and sends with sendBuffers, which raises nothing: what was taken is sent (or
    // reported) even when taking ran out of memory, which is raised afterwards. Holds the
    // slot's scope: the slot itself, or close()'s deadline passed (nothing is sent).
    void takeAndSend(Take take, Ledger& ledger) REQUIRES(slotScope_)
        EXCLUDES(anyShard_, signalMu_, stateMu_);
    // What a send left in `taken`: buffers given up once close()'s deadline passed, kept in
    // leftovers_ to be freed off close()'s path; freed here otherwise (rows left when memory
    // ran out, or a writer not closing).
    void leaveTaken(Buffers& taken) EXCLUDES(stateMu_);
    // Frees leftovers_, and closes the sink's own session, on a thread of its own (freeing_),
    // joined by the destructor; here when no thread can be started. Called once, as close()
    // raises or returns.
    void freeLeftovers() noexcept EXCLUDES(stateMu_);
    // Reports every buffered row lost without the send slot, which a session call that
    // outlived its deadline holds: nothing is sent. REQUIRES: close()'s deadline passed.
    void giveUpBuffered(Ledger& ledger)
        EXCLUDES(sendMu_, slotScope_, anyShard_, signalMu_, stateMu_);
    // Whether a call failed within kFailingFor.
    bool callsFailing() const;
    // When calls stop being made: the close deadline once close() started, else never.
    Clock::time_point giveUpAt() const;
    // Until when rows and failures given up are handed back as tablets: a moment past
    // close()'s deadline, else always. Past it they are counted only.
    Clock::time_point handBackUntil() const;
    // The deadline of a call that starts now: closeTimeoutMs from now (none when 0), and no
    // later than close()'s, so that close() never waits longer for a send of its writer.
    Clock::time_point callEnd() const;
    // A failure not yet raised, and the room its tablets hold. A background failure is
    // shared by pending_ and the list its error callback reads; the caller that raises it
    // takes it as batch/HeldFailure.h says.
    struct Held {
        std::shared_ptr<orvex::batch::HeldFailure> failure;
        size_t bytes = 0;
    };
    // Runs the error callback for each failure, with no lock of the writer held: the
    // callback may call into the writer, close another one, or wait for another thread's
    // close() of this one.
    void callBack(const std::vector<Held>& failures)
        EXCLUDES(closeMu_, sendMu_, slotScope_, anyShard_, signalMu_, stateMu_);
    // Raises pending_, if any, as BatchWriteException, with no lock held.
    void raisePending() EXCLUDES(sendMu_, slotScope_, anyShard_, signalMu_, stateMu_);
    // Moves raised failures into leftovers_; frees them here when memory runs out.
    void leave(std::vector<Held>& failures) noexcept EXCLUDES(stateMu_);
    // Raises the merged failures of `own` and of pending_, if any, giving their room back;
    // no lock held. Out of memory while merging, raises that instead, the rows then counted
    // in unreported_ and their room given back. `closing`: the failures, once merged, go to
    // leftovers_ rather than being freed here.
    void raiseFailures(std::vector<Held>& own, bool closing = false)
        EXCLUDES(sendMu_, slotScope_, anyShard_, signalMu_, stateMu_);
    // The raiser is done with `failures`: the room of those the error callback is done with
    // too, to be given back.
    static size_t settle(const std::vector<Held>& failures);
    // Leaves `own` pending, for the next add(), flush() or close() to raise; what cannot be
    // held, out of memory, is counted in unreported_ (its room given back).
    void pend(std::vector<Held>& own) noexcept EXCLUDES(stateMu_);
    // Rows of failures that could not be held, out of memory: raised counted only.
    void unreported(size_t rows) noexcept;
    // Raises OrvexException when this thread runs this writer's error callback.
    void refuseFromCallback(const char* call) const;

    const BatchWriterOptions options_;
    const std::unique_ptr<orvex::batch::TabletSink> sink_;
    orvex::batch::MemoryBudget budget_;
    const size_t fullBytes_;    // a buffer of this many payload bytes is sent
    const size_t largestBlock_;  // of a buffer's store
    // Store blocks of sent buffers, for the next buffers: within what the send reserve leaves
    // beside the calls in flight and the kept tablets (the ledger's reserveLeft()); dropped
    // by close(). Outlives every buffer.
    orvex::batch::BlockCache blocks_;

    std::array<Shard, kShards> shards_;
    std::atomic<bool> closed_{false};       // adds refused; set before the last send
    std::atomic<bool> hasPending_{false};   // pending_ holds a failure, or unreported_ rows
    std::atomic<size_t> unreported_{0};     // rows of failures lost to an allocation failure
    std::atomic<int64_t> closeBy_{INT64_MAX};  // steady-clock ticks of close()'s deadline
    std::atomic<int> slotWanted_{0};           // callers waiting for the send slot
    // Steady-clock ticks of when the writer's last call failed: kNoFailedCall when none has.
    std::atomic<int64_t> lastFailedCall_{kNoFailedCall};

    orvex::Mutex closeMu_{orvex::LockRank::BatchClose, "BatchWriter::closeMu_"};
    orvex::TimedMutex sendMu_ ACQUIRED_AFTER(closeMu_){orvex::LockRank::BatchSend,
                                                       "BatchWriter::sendMu_"};
    orvex::batch::SlotScope slotScope_;  // sendMu_ held by a SlotHold, or GivingUp
    // Any shard's lock (Shard::mu), held through a ShardLock.
    orvex::batch::AnyShard anyShard_ ACQUIRED_AFTER(closeMu_, sendMu_);

    orvex::Mutex signalMu_ ACQUIRED_AFTER(closeMu_, sendMu_, anyShard_){
        orvex::LockRank::BatchSignal, "BatchWriter::signalMu_"};
    std::condition_variable work_;  // the background thread: something to do, or stop_
    bool wake_ GUARDED_BY(signalMu_) = false;   // a buffer is full
    bool drain_ GUARDED_BY(signalMu_) = false;  // an adder waits for room: send everything
    bool stop_ GUARDED_BY(signalMu_) = false;
    Clock::time_point nextDue_ GUARDED_BY(signalMu_) = Clock::time_point::max();
    // What the background thread is doing, for close(): it waits for a send to end, and
    // does not wait for a callback, which may be waiting for that close().
    enum class Phase { Idle, Sending, CallingBack };
    Phase phase_ GUARDED_BY(signalMu_) = Phase::Idle;
    std::condition_variable phaseChanged_;  // close(): the thread's send ended

    orvex::Mutex stateMu_ ACQUIRED_AFTER(closeMu_, sendMu_, anyShard_){
        orvex::LockRank::BatchState, "BatchWriter::stateMu_"};
    std::vector<Held> pending_ GUARDED_BY(stateMu_);  // background failures
    // What a closing writer gave up and has not freed yet: buffers its sends gave up, and
    // the failures close() raised.
    struct Leftovers {
        std::vector<Buffers> buffers;
        std::vector<Held> failures;
        std::function<void()> closeOwnSession;  // TabletSink::releaseOwnSession
    };
    Leftovers leftovers_ GUARDED_BY(stateMu_);
    std::shared_ptr<ErrorCallback> callback_ GUARDED_BY(stateMu_);

    // Frees what close() gave up, once close() has its outcome; joined by the destructor.
    // Touched by the one close() that closes and by the destructor, which comes after.
    std::thread freeing_;
    // Started last; joined by close(), or by the destructor when close() found it calling
    // back. Touched by the one close() that closes and by the destructor, which comes after.
    std::thread thread_;
};

#endif  // ORVEX_BATCH_BATCH_WRITER_IMPL_H
