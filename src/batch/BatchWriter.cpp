#include "BatchWriter.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "batch/BatchWriterImpl.h"
#include "batch/RequestSize.h"
#include "batch/Sender.h"
#include "model/Logging.h"

using orvex::MutexLock;
using orvex::batch::OpenBuffers;
using orvex::batch::PreparedRow;
using orvex::batch::RowBuffer;
using orvex::batch::RowView;
using orvex::batch::ShardLock;

namespace {

BatchWriterOptions checked(BatchWriterOptions options) {
    if (options.maxRowsPerTablet == 0 ||
        options.maxRowsPerTablet > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::invalid_argument("BatchWriter: maxRowsPerTablet must be 1 to 2^31 - 1");
    }
    if (options.maxBufferedRows == 0 || options.maxBufferedBytes == 0) {
        throw std::invalid_argument(
            "BatchWriter: maxBufferedRows and maxBufferedBytes must be at least 1");
    }
    if (options.maxDelayMs < 0 || options.maxWaitMs < 0 || options.closeTimeoutMs < 0) {
        throw std::invalid_argument(
            "BatchWriter: maxDelayMs, maxWaitMs and closeTimeoutMs must not be negative");
    }
    return options;
}

// `ms` as a duration, a time beyond a century taken as a century: the clock's range ends a
// few centuries after its start, so no time point made from it overflows.
std::chrono::milliseconds boundedMs(int64_t ms) {
    constexpr int64_t kCenturyMs = 100LL * 366 * 24 * 3600 * 1000;
    return std::chrono::milliseconds(std::min(ms, kCenturyMs));
}

std::chrono::steady_clock::time_point deadlineAfter(int64_t ms) {
    return std::chrono::steady_clock::now() + boundedMs(ms);
}

// The writer whose error callback this thread is running, if any.
thread_local const BatchWriter::Impl* callbackOf = nullptr;

// The row being added by this thread, kept between adds for its capacity.
thread_local PreparedRow prepared;

}  // namespace

// ---- Impl ----

namespace {

// The most a writer keeps for the send in progress: its parts then fill calls of the usual
// size.
constexpr size_t kLargestReserve = 4 * orvex::batch::kCallTarget;

size_t sendReserveOf(const BatchWriterOptions& options) {
    return std::min(options.maxBufferedBytes / 4, kLargestReserve);
}

size_t clampedChunk(size_t room, size_t most) {
    return std::max<size_t>(1, std::min(most, room / 512));
}

}  // namespace

BatchWriter::Impl::Impl(std::unique_ptr<orvex::batch::TabletSink> sink, BatchWriterOptions options)
    : options_(checked(options)),
      sink_(std::move(sink)),
      sendReserve_(sendReserveOf(options_)),
      fullBytes_(std::max<size_t>(1, std::min(orvex::batch::kCallTarget, sendReserve_ / 4))),
      largestBlock_(std::max<size_t>(4096, std::min<size_t>(64 * 1024, fullBytes_ / 4))),
      chunkRows_(clampedChunk(options_.maxBufferedRows, 1024)),
      chunkBytes_(clampedChunk(options_.maxBufferedBytes - sendReserve_, 256 * 1024)),
      freeRows_(options_.maxBufferedRows),
      freeBytes_(options_.maxBufferedBytes - sendReserve_) {
    thread_ = std::thread([this] { run(); });
}

BatchWriter::Impl::~Impl() {
    if (thread_.joinable()) {
        {
            MutexLock lock(signalMu_);
            stop_ = true;
        }
        work_.notify_all();
        thread_.join();
    }
}

namespace {

// Threads are numbered in the order they first add to any writer; a thread keeps its number,
// and so its shard in every writer.
std::atomic<size_t> producersSeen{0};

size_t producerNumber() {
    thread_local const size_t number = producersSeen.fetch_add(1, std::memory_order_relaxed);
    return number;
}

}  // namespace

BatchWriter::Impl::Shard& BatchWriter::Impl::shardOfThisThread() {
    return shards_[producerNumber() % kShards];
}

void BatchWriter::Impl::refuseFromCallback(const char* call) const {
    if (callbackOf == this) {
        throw OrvexException(std::string("BatchWriter: ") + call +
                             " called from the writer's own error callback, where it could "
                             "wait for itself");
    }
}

namespace {

// Moves at least `need` and up to `chunk` out of `pool` into `credit`; false when the pool
// holds less than `need`.
bool takeRoom(std::atomic<size_t>& pool, size_t need, size_t chunk, size_t& credit) {
    size_t free = pool.load(std::memory_order_relaxed);
    size_t grant;
    do {
        if (free < need) return false;
        grant = std::min(free, std::max(need, chunk));
    } while (!pool.compare_exchange_weak(free, free - grant));
    credit += grant;
    return true;
}

}  // namespace

bool BatchWriter::Impl::reserve(Shard& shard, size_t bytes) {
    if (shard.creditRows == 0 && !takeRoom(freeRows_, 1, chunkRows_, shard.creditRows)) {
        return false;
    }
    if (shard.creditBytes < bytes &&
        !takeRoom(freeBytes_, bytes - shard.creditBytes, chunkBytes_, shard.creditBytes)) {
        return false;
    }
    shard.creditRows -= 1;
    shard.creditBytes -= bytes;
    return true;
}

void BatchWriter::Impl::reclaimCredit() {
    for (Shard& shard : shards_) {
        size_t rows, bytes;
        {
            ShardLock lock(shard.mu, anyShard_);
            rows = shard.creditRows;
            bytes = shard.creditBytes;
            shard.creditRows = 0;
            shard.creditBytes = 0;
        }
        if (rows != 0) freeRows_.fetch_add(rows);
        if (bytes != 0) freeBytes_.fetch_add(bytes);
    }
}

void BatchWriter::Impl::release(size_t rows, size_t bytes) {
    sendingRows_.fetch_sub(rows);
    sendingBytes_.fetch_sub(bytes);
    freeRows_.fetch_add(rows);
    freeBytes_.fetch_add(bytes);
    notifyRoom();
}

void BatchWriter::Impl::notifyRoom() {
    // Taking the lock orders this after a waiter's check of the pool: it waits already, or
    // it sees the room.
    { MutexLock lock(roomMu_); }
    room_.notify_all();
}

size_t BatchWriter::Impl::bufferedRows() const {
    size_t rows = sendingRows_.load();
    for (const Shard& shard : shards_) rows += shard.rows.load(std::memory_order_relaxed);
    return rows;
}

size_t BatchWriter::Impl::bufferedBytes() const {
    size_t bytes = sendingBytes_.load() + inFlight_.load() + keptBytes_.load();
    for (const Shard& shard : shards_) bytes += shard.bytes.load(std::memory_order_relaxed);
    return bytes;
}

void BatchWriter::Impl::wake(bool drain) {
    {
        MutexLock lock(signalMu_);
        if (drain) {
            drain_ = true;
        } else {
            wake_ = true;
        }
    }
    work_.notify_one();
}

void BatchWriter::Impl::dueAt(Clock::time_point at) {
    {
        MutexLock lock(signalMu_);
        if (at >= nextDue_) return;
        nextDue_ = at;
    }
    work_.notify_one();
}

void BatchWriter::Impl::raisePending() {
    if (hasPending_.load()) raiseFailures({});
}

void BatchWriter::Impl::add(const std::string& key, const RowView& row, bool tableRow) {
    if (tableRow != sink_->tableModel()) {
        throw OrvexException(tableRow ? "BatchWriter: addRow needs a writer on a TableSession"
                                      : "BatchWriter: add needs a writer on a Session or "
                                        "SessionPool; a TableSession writer takes addRow");
    }
    if (closed_) throw OrvexException("BatchWriter is closed");
    // A large row's copy is not kept past its add.
    struct Trim {
        ~Trim() { prepared.trim(); }
    } trim;
    prepared.prepare(key, row);
    // The error callback's own add() leaves the failures pending: the one being delivered
    // is among them, and it must still reach the producers, flush() and close().
    if (callbackOf != this) raisePending();

    Shard& shard = shardOfThisThread();
    const uint64_t hash = OpenBuffers::hashOf(key);
    bool waited = false;
    Clock::time_point waitUntil;
    const size_t forRows = options_.maxBufferedBytes - sendReserve_;
    for (;;) {
        size_t need = 0;
        {
            ShardLock lock(shard.mu, anyShard_);
            if (closed_) throw OrvexException("BatchWriter is closed");
            size_t found = shard.open.find(key, hash);
            std::unique_ptr<RowBuffer> fresh;
            RowBuffer* buffer;
            if (found != OpenBuffers::npos) {
                buffer = &shard.open.at(found);
            } else {
                fresh = std::make_unique<RowBuffer>(shard.recent, largestBlock_);
                fresh->setKey(key);
                buffer = fresh.get();
            }
            need = buffer->plan(prepared);
            if (need > forRows) {
                throw OrvexException("BatchWriter: a row of " + key + " needs " +
                                     std::to_string(need) + " bytes, more than maxBufferedBytes (" +
                                     std::to_string(options_.maxBufferedBytes) +
                                     ") leaves for rows (" + std::to_string(forRows) +
                                     "; the rest is kept for the send in progress)");
            }
            if (reserve(shard, need)) {
                try {
                    // Room for the buffer among the full ones, should this row fill it:
                    // nothing may fail once the row is in.
                    // Grown by doubling: an exact reserve would copy the list on every add
                    // once buffers fill faster than the thread takes them.
                    if (shard.full.size() == shard.full.capacity()) {
                        shard.full.reserve(std::max<size_t>(16, 2 * shard.full.capacity()));
                    }
                    if (fresh) {
                        shard.open.reserveOne();
                        const Clock::time_point due = deadlineAfter(options_.maxDelayMs);
                        found = shard.open.insert(hash, std::move(fresh), due);
                        try {
                            buffer->commit(prepared);
                        } catch (...) {
                            shard.open.remove(found);
                            throw;
                        }
                        if (buffer->columns() != shard.recent) shard.recent = buffer->columns();
                        if (options_.maxDelayMs > 0 && due < shard.earliestDue) {
                            shard.earliestDue = due;
                            dueAt(due);
                        }
                    } else {
                        buffer->commit(prepared);
                    }
                } catch (...) {
                    // Out of memory: the row is not taken, and its room goes back.
                    shard.creditRows += 1;
                    shard.creditBytes += need;
                    throw;
                }
                // Only this shard's producers write these: no read-modify-write is shared.
                shard.rows.store(shard.rows.load(std::memory_order_relaxed) + 1,
                                 std::memory_order_relaxed);
                shard.bytes.store(shard.bytes.load(std::memory_order_relaxed) + need,
                                  std::memory_order_relaxed);
                if (buffer->rows() >= options_.maxRowsPerTablet ||
                    buffer->payloadBytes() >= fullBytes_) {
                    shard.full.push_back(shard.open.remove(found));
                    wake(false);
                }
                return;
            }
        }
        refuseFromCallback("add() finding no room");
        // Failures waiting to be raised hold room: raising them gives it back.
        raisePending();
        if (!waited) {
            waited = true;
            waitUntil = deadlineAfter(options_.maxWaitMs);
        }
        // Room may sit unused in other shards' credit.
        reclaimCredit();
        if (freeRows_.load() >= 1 && freeBytes_.load() >= need) continue;
        waitForRoom(need, waitUntil);
    }
}

void BatchWriter::Impl::waitForRoom(size_t bytes, Clock::time_point deadline) {
    // Full buffers alone may not make room: ask the thread to send everything, unless rows
    // are being sent, whose end makes room (and this is asked again then): sending open
    // buffers early makes small tablets, and slows the sender that producers wait for.
    wake(sendingRows_.load() == 0);
    // A while at most: room handed to a shard and not used comes back only when an adder
    // asks for it (reclaimCredit, which needs no lock held).
    constexpr std::chrono::milliseconds kRecheck{10};
    const Clock::time_point until = std::min(deadline, Clock::now() + kRecheck);
    MutexLock lock(roomMu_);
    while (!closed_ && !hasPending_ && (freeRows_.load() < 1 || freeBytes_.load() < bytes)) {
        if (lock.waitUntil(room_, until) == std::cv_status::timeout) {
            if (closed_ || hasPending_ || until < deadline) break;
            if (freeRows_.load() >= 1 && freeBytes_.load() >= bytes) return;
            throw OrvexException("BatchWriter: no room for a row within " +
                                 std::to_string(options_.maxWaitMs) + " ms; " +
                                 std::to_string(bufferedRows()) + " rows (" +
                                 std::to_string(bufferedBytes()) +
                                 " bytes) are waiting to be sent");
        }
    }
    if (closed_) throw OrvexException("BatchWriter is closed");
}

void BatchWriter::Impl::takeFrom(Shard& shard, Take take, Clock::time_point now, Buffers& taken,
                                 Clock::time_point& nextDue) {
    const size_t before = taken.size();
    // Room for all of the shard's buffers first: none is out of the shard and not yet taken
    // when an allocation fails.
    taken.reserve(before + shard.full.size() + shard.open.size());
    size_t rows = 0, bytes = 0;
    for (auto& buffer : shard.full) {
        rows += buffer->rows();
        bytes += buffer->heldBytes();
        taken.push_back(std::move(buffer));
    }
    shard.full.clear();
    const Clock::time_point early = now + boundedMs(options_.maxDelayMs) / 8;
    if (take == Take::Due && shard.earliestDue > early) {
        nextDue = std::min(nextDue, shard.earliestDue);
    } else {
        const Clock::time_point earliest = shard.open.removeUnless(
            [&](const OpenBuffers::Slot& slot) { return take != Take::All && slot.due > early; },
            [&](std::unique_ptr<RowBuffer> buffer) {
                rows += buffer->rows();
                bytes += buffer->heldBytes();
                taken.push_back(std::move(buffer));
            });
        shard.earliestDue = earliest;
        nextDue = std::min(nextDue, earliest);
    }
    if (taken.size() == before) return;
    // Out of the shard first: a reader summing the counts may miss these rows for a moment,
    // but never counts them twice.
    shard.rows.store(shard.rows.load(std::memory_order_relaxed) - rows, std::memory_order_relaxed);
    shard.bytes.store(shard.bytes.load(std::memory_order_relaxed) - bytes,
                      std::memory_order_relaxed);
    sendingRows_.fetch_add(rows);
    sendingBytes_.fetch_add(bytes);
}

void BatchWriter::Impl::takeAllFrom(Shard& shard, Buffers& taken) {
    OpenBuffers open;
    Buffers full;
    size_t rows, bytes;
    {
        ShardLock lock(shard.mu, anyShard_);
        open.swap(shard.open);
        full.swap(shard.full);
        shard.earliestDue = Clock::time_point::max();
        rows = shard.rows.load(std::memory_order_relaxed);
        bytes = shard.bytes.load(std::memory_order_relaxed);
        shard.rows.store(0, std::memory_order_relaxed);
        shard.bytes.store(0, std::memory_order_relaxed);
    }
    if (rows == 0 && full.empty() && open.empty()) return;
    sendingRows_.fetch_add(rows);
    sendingBytes_.fetch_add(bytes);
    taken.reserve(taken.size() + full.size() + open.size());
    // A key's full buffers hold its older rows: they go first.
    for (auto& buffer : full) taken.push_back(std::move(buffer));
    open.forEach([&](OpenBuffers::Slot& slot) { taken.push_back(std::move(slot.rows)); });
}

namespace orvex {
namespace batch {

// The wait is the analysis's blind spot, as in any lock: it may end without the slot.
SlotHold::SlotHold(TimedMutex& slot, SlotScope&, std::chrono::steady_clock::time_point deadline)
    NO_THREAD_SAFETY_ANALYSIS : slot_(slot) {
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        slot_.lock();
        held_ = true;
    } else {
        held_ = slot_.tryLockUntil(deadline);
    }
}

SlotHold::~SlotHold() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) slot_.unlock();
}

// Nothing to take: the scope is the analysis's alone.
GivingUp::GivingUp(SlotScope&) NO_THREAD_SAFETY_ANALYSIS {}

GivingUp::~GivingUp() NO_THREAD_SAFETY_ANALYSIS {}

// The shard's lock is the analysis's ShardMutex, and AnyShard is the analysis's alone.
ShardLock::ShardLock(ShardMutex& shard, AnyShard&) NO_THREAD_SAFETY_ANALYSIS : lock_(shard.mu_) {}

ShardLock::~ShardLock() NO_THREAD_SAFETY_ANALYSIS {}

}  // namespace batch
}  // namespace orvex

BatchWriter::Impl::Clock::time_point BatchWriter::Impl::giveUpAt() const {
    const int64_t ticks = closeBy_.load();
    if (ticks == INT64_MAX) return Clock::time_point::max();
    return Clock::time_point(Clock::duration(ticks));
}

BatchWriter::Impl::Clock::time_point BatchWriter::Impl::callEnd() const {
    const Clock::time_point own = options_.closeTimeoutMs > 0
                                      ? deadlineAfter(options_.closeTimeoutMs)
                                      : Clock::time_point::max();
    return std::min(own, giveUpAt());
}

BatchWriter::Impl::Buffers BatchWriter::Impl::takeBuffers(Take take) {
    Buffers taken;
    Clock::time_point nextDue = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    for (Shard& shard : shards_) {
        if (take == Take::All) {
            takeAllFrom(shard, taken);
            continue;
        }
        ShardLock lock(shard.mu, anyShard_);
        takeFrom(shard, take, now, taken, nextDue);
    }
    if (take == Take::Due && nextDue != Clock::time_point::max()) dueAt(nextDue);
    return taken;
}

// What a send reports, kept in the writer's counts as it goes.
class BatchWriter::Impl::Ledger : public orvex::batch::SendLedger {
public:
    Ledger(Impl& writer, bool background) : writer_(writer), background_(background) {}
    // The callback, if it ran, is done with the failures lent to it.
    ~Ledger() override {
        for (Held& held : failures_) {
            if (held.failure) held.failure->giveBack();
        }
    }

    Clock::time_point callEnd() override { return writer_.callEnd(); }
    Clock::time_point handBackUntil() override {
        const Clock::time_point closeBy = writer_.giveUpAt();
        return closeBy == Clock::time_point::max() ? closeBy : closeBy + kHandBackMargin;
    }
    void inFlight(size_t bytes, bool made) override {
        if (made) {
            writer_.inFlight_.fetch_add(bytes);
        } else {
            writer_.inFlight_.fetch_sub(bytes);
        }
    }
    void done(size_t rows, size_t bytes) override { writer_.release(rows, bytes); }
    bool keep(size_t bytes) override { return writer_.keep(bytes); }
    void failed(BatchWriteFailure failure, size_t keptBytes,
                std::vector<orvex::EncodedTablet> encoded) override {
        Held held{nullptr, keptBytes};
        bool owned = false;  // whoever raises it gives its room back
        try {
            // A background failure waits in pending_ from now on: a producer that finds no
            // room raises it, and gives its room back, without waiting for the send to end.
            // Its callback still gets it after the send, lent until then (HeldFailure).
            const bool lent = background_ && writer_.hasCallback();
            if (lent) failures_.reserve(failures_.size() + 1);  // nothing fails once pending
            held.failure = std::make_shared<orvex::batch::HeldFailure>(
                std::move(failure), std::move(encoded), lent);
            if (background_) {
                {
                    MutexLock lock(writer_.stateMu_);
                    writer_.pending_.push_back(held);
                    writer_.hasPending_ = true;
                }
                owned = true;
                if (lent) failures_.push_back(std::move(held));
            } else {
                failures_.push_back(std::move(held));
                owned = true;
            }
        } catch (...) {
            if (!owned) writer_.unkeep(keptBytes);
            throw;
        }
        if (background_) writer_.notifyRoom();
    }

    // The failures to call back (a background send's) or to raise (a caller's).
    std::vector<Held>& failures() { return failures_; }

private:
    Impl& writer_;
    const bool background_;
    std::vector<Held> failures_;
};

bool BatchWriter::Impl::keep(size_t bytes) {
    size_t free = freeBytes_.load(std::memory_order_relaxed);
    do {
        if (free < bytes) return false;
    } while (!freeBytes_.compare_exchange_weak(free, free - bytes));
    keptBytes_.fetch_add(bytes);
    return true;
}

void BatchWriter::Impl::unkeep(size_t bytes) {
    if (bytes == 0) return;
    keptBytes_.fetch_sub(bytes);
    freeBytes_.fetch_add(bytes);
    notifyRoom();
}

bool BatchWriter::Impl::hasCallback() {
    MutexLock lock(stateMu_);
    return callback_ && *callback_;
}

void BatchWriter::Impl::sendHeld(Buffers& taken, Ledger& ledger) {
    orvex::batch::sendBuffers(taken, *sink_, sendReserve_, ledger, slotScope_);
}

bool BatchWriter::Impl::sendTaken(Take take, Ledger& ledger) {
    // A send in progress when close() began ends by its deadline, which is no later than
    // close()'s; the margin covers handing back what it did not send.
    const Clock::time_point closeBy = giveUpAt();
    orvex::batch::SlotHold slot(
        sendMu_, slotScope_,
        closeBy == Clock::time_point::max() ? closeBy : closeBy + kSlotMargin);
    if (!slot.held()) return false;
    Buffers taken = takeBuffers(take);
    sendHeld(taken, ledger);
    return true;
}

void BatchWriter::Impl::giveUpBuffered(Ledger& ledger) {
    Buffers taken = takeBuffers(Take::All);
    orvex::batch::GivingUp givingUp(slotScope_);
    orvex::batch::sendBuffers(taken, *sink_, sendReserve_, ledger, slotScope_);
}

void BatchWriter::Impl::callBack(const std::vector<Held>& failures) {
    if (failures.empty()) return;
    std::shared_ptr<ErrorCallback> callback;
    {
        MutexLock lock(stateMu_);
        callback = callback_;
    }
    if (!callback || !*callback) return;
    const Impl* outer = callbackOf;
    callbackOf = this;
    for (const Held& held : failures) {
        try {
            (*callback)(held.failure->get());
        } catch (const std::exception& e) {
            log_error(std::string("BatchWriter: the error callback raised: ") + e.what());
        } catch (...) {
            log_error("BatchWriter: the error callback raised a non-standard exception");
        }
    }
    callbackOf = outer;
}

void BatchWriter::Impl::run() {
    MutexLock lock(signalMu_);
    while (!stop_) {
        if (wake_ || drain_ || Clock::now() >= nextDue_) {
            const Take take = drain_ ? Take::All : Take::Due;
            wake_ = false;
            drain_ = false;
            nextDue_ = Clock::time_point::max();  // the send's scan sets the next one
            phase_ = Phase::Sending;
            lock.unlock();
            try {
                Ledger ledger(*this, true);
                sendTaken(take, ledger);
                lock.lock();
                phase_ = Phase::CallingBack;
                lock.unlock();
                phaseChanged_.notify_all();
                callBack(ledger.failures());
            } catch (const std::exception& e) {
                // Only an allocation can fail here; the send reported its rows.
                log_error(std::string("BatchWriter: a background send failed: ") + e.what());
            }
            lock.lock();
            phase_ = Phase::Idle;
            phaseChanged_.notify_all();
            continue;
        }
        if (nextDue_ == Clock::time_point::max()) {
            lock.wait(work_);
        } else {
            lock.waitUntil(work_, nextDue_);
        }
    }
}

void BatchWriter::Impl::raiseFailures(std::vector<Held> own) {
    {
        MutexLock lock(stateMu_);
        for (auto& held : pending_) own.push_back(std::move(held));
        pending_.clear();
        hasPending_ = false;
    }
    if (own.empty()) return;
    orvex::batch::FailureLog log;
    size_t bytes = 0;
    for (auto& held : own) {
        bytes += held.bytes;
        log.add(held.failure->take());
        held.failure.reset();
    }
    BatchWriteFailure merged = log.take();
    unkeep(bytes);
    throw BatchWriteException(std::move(merged));
}

void BatchWriter::Impl::flush() {
    refuseFromCallback("flush()");
    Ledger ledger(*this, false);
    sendTaken(Take::All, ledger);
    callBack(ledger.failures());
    raiseFailures(std::move(ledger.failures()));
}

void BatchWriter::Impl::close() {
    refuseFromCallback("close()");
    Ledger ledger(*this, false);
    std::exception_ptr unexpected;
    {
        MutexLock closing(closeMu_);
        if (closed_) return;
        if (options_.closeTimeoutMs > 0) {
            closeBy_ = deadlineAfter(options_.closeTimeoutMs).time_since_epoch().count();
        }
        closed_ = true;  // no row comes in after this: the send below takes the last ones
        notifyRoom();
        {
            MutexLock lock(signalMu_);
            stop_ = true;  // the thread ends after the send it is in, if any
        }
        work_.notify_all();
        try {
            // The slot does not come in time only when a session call outlived its deadline:
            // what is left is then given up without waiting for it.
            if (!sendTaken(Take::All, ledger)) giveUpBuffered(ledger);
        } catch (...) {
            unexpected = std::current_exception();
        }
    }
    // Outside every lock: the thread may be calling back, and the callback may wait for
    // another thread's close() or close another writer.
    endBackground();
    callBack(ledger.failures());
    if (unexpected) std::rethrow_exception(unexpected);
    raiseFailures(std::move(ledger.failures()));
}

void BatchWriter::Impl::endBackground() {
    {
        MutexLock lock(signalMu_);
        // stop_ is set: the thread starts no send, and one it is in ends by close()'s
        // deadline (or hands its rows back a moment after it).
        while (phase_ == Phase::Sending) lock.wait(phaseChanged_);
        // Its callback may be waiting for this close(): the thread ends when the callback
        // returns, and the destructor joins it.
        if (phase_ == Phase::CallingBack) return;
    }
    thread_.join();
}

void BatchWriter::Impl::setErrorCallback(ErrorCallback callback) {
    auto shared = std::make_shared<ErrorCallback>(std::move(callback));
    MutexLock lock(stateMu_);
    callback_ = std::move(shared);
}

// ---- BatchWriter ----

BatchWriter::BatchWriter(Session& session, BatchWriterOptions options)
    : impl_(new Impl(orvex::batch::sessionSink(session), options)) {}

BatchWriter::BatchWriter(SessionPool& pool, BatchWriterOptions options)
    : impl_(new Impl(orvex::batch::poolSink(pool), options)) {}

BatchWriter::BatchWriter(TableSession& session, BatchWriterOptions options)
    : impl_(new Impl(orvex::batch::tableSink(session), options)) {}

BatchWriter::~BatchWriter() {
    try {
        impl_->close();
    } catch (const std::exception& e) {
        log_error(std::string("BatchWriter closed with a failure: ") + e.what());
    } catch (...) {
        log_error("BatchWriter closed with a non-standard failure");
    }
}

namespace {

RowView rowOf(int64_t time, const std::vector<std::string>& names,
              const std::vector<TSDataType::TSDataType>& types,
              const std::vector<ColumnCategory>* categories, const std::vector<char*>& values) {
    RowView row;
    row.time = time;
    row.names = &names;
    row.types = &types;
    row.categories = categories;
    row.values = &values;
    return row;
}

}  // namespace

void BatchWriter::add(const std::string& deviceId, int64_t time,
                      const std::vector<std::string>& measurements,
                      const std::vector<TSDataType::TSDataType>& types,
                      const std::vector<char*>& values) {
    impl_->add(deviceId, rowOf(time, measurements, types, nullptr, values), false);
}

void BatchWriter::addRow(const std::string& table, int64_t time,
                         const std::vector<std::string>& columns,
                         const std::vector<TSDataType::TSDataType>& types,
                         const std::vector<ColumnCategory>& categories,
                         const std::vector<char*>& values) {
    impl_->add(table, rowOf(time, columns, types, &categories, values), true);
}

void BatchWriter::flush() { impl_->flush(); }

void BatchWriter::close() { impl_->close(); }

size_t BatchWriter::bufferedRows() const { return impl_->bufferedRows(); }

size_t BatchWriter::bufferedBytes() const { return impl_->bufferedBytes(); }

void BatchWriter::setErrorCallback(ErrorCallback callback) {
    impl_->setErrorCallback(std::move(callback));
}
