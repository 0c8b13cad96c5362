#include "BatchWriter.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "batch/BatchWriterImpl.h"
#include "batch/HeapReturn.h"
#include "batch/HeldBytes.h"
#include "batch/PieceEncoding.h"
#include "batch/RequestSize.h"
#include "batch/Sender.h"
#include "model/Logging.h"
#include "session/WriterAccess.h"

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

// The memory the call of `row` alone takes in flight, as the sender counts a call (its
// request entry, for a table writer the tablet it is encoded from, and the transport's copies
// of the parts shorter than a referenced write); 0 for a row far smaller than `reserve`,
// told by its cells and its count of columns alone, so that most rows never read their names
// here (names of more than about 70 bytes each could hide a call larger than `reserve`,
// which then borrows from the room rows have, as far as it is free).
size_t callMemoryOf(const PreparedRow& row, bool table, size_t reserve) {
    constexpr size_t kRoughColumn = 256;  // a column's name and bookkeeping, rounded up
    const size_t columns = row.present().size();
    const size_t rough = row.wireBytes() + row.key().size() + columns * kRoughColumn;
    if ((table ? 4 : 3) * rough + 4096 <= reserve) return 0;
    size_t nameBytes = 0;
    for (uint32_t i : row.present()) nameBytes += (*row.view().names)[i].size();
    using orvex::batch::kAllocationOverhead;
    const size_t bytes =
        orvex::batch::tabletBytes(row.key().size(), columns, nameBytes, 1, row.wireBytes() - 8, 0);
    const size_t values = row.wireBytes() - 8 + columns;  // the cells and their bitmaps
    // Parts of fewer bytes than this go into the transport's buffer, which may double.
    constexpr size_t kReferenced = 4096;
    const size_t copied = bytes - values + (values < kReferenced ? values : 0);
    // The encoded tablet beside its strings' bytes (in `bytes`): its object, a string and a
    // type per name, the allocations of each, and its entry in the session's request.
    size_t memory = bytes + 2 * copied + sizeof(orvex::EncodedTablet) + 5 * kAllocationOverhead +
                    columns * (2 * sizeof(std::string) + sizeof(int32_t) + kAllocationOverhead) +
                    orvex::writer::kEncodedEntryBytes;
    if (table) {  // the tablet: its cells, and each name twice
        memory += bytes + nameBytes + sizeof(Tablet) + orvex::batch::kTabletOverhead +
                  columns * (orvex::batch::kColumnOverhead + 3 * kAllocationOverhead + 64);
    }
    return memory;
}

orvex::batch::MemoryBudget::Clock::time_point noWaitYet() {
    return orvex::batch::MemoryBudget::Clock::time_point::min();
}

}  // namespace

BatchWriter::Impl::Impl(std::unique_ptr<orvex::batch::TabletSink> sink, BatchWriterOptions options)
    : options_(checked(options)),
      sink_(std::move(sink)),
      budget_(options_.maxBufferedRows, options_.maxBufferedBytes, sendReserveOf(options_),
              clampedChunk(options_.maxBufferedRows, 1024),
              clampedChunk(options_.maxBufferedBytes - sendReserveOf(options_), 256 * 1024)),
      fullBytes_(std::max<size_t>(1,
                                  std::min(orvex::batch::kCallTarget, budget_.reserve() / 4))),
      largestBlock_(std::max<size_t>(4096, std::min<size_t>(64 * 1024, fullBytes_ / 4))),
      blocks_(RowBuffer::fullBlockBytes(largestBlock_)) {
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
    if (freeing_.joinable()) freeing_.join();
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

void BatchWriter::Impl::reclaimCredit() {
    for (Shard& shard : shards_) {
        ShardLock lock(shard.mu, anyShard_);
        budget_.giveBack(shard.credit);
    }
}

size_t BatchWriter::Impl::bufferedRows() const {
    size_t rows = budget_.sendingRows();
    for (const Shard& shard : shards_) rows += shard.rows.load(std::memory_order_relaxed);
    return rows;
}

size_t BatchWriter::Impl::bufferedBytes() const {
    // Not a snapshot: while the shards are read, rows held outside them may be done and
    // their room taken by new rows in a shard read later. What is held outside the shards is
    // read before and after, and the less taken: rows only leave the shards, so no row is
    // counted twice, and the sum stays within the bound as the count itself does.
    const size_t before = budget_.heldBytes();
    size_t bytes = 0;
    for (const Shard& shard : shards_) bytes += shard.bytes.load(std::memory_order_relaxed);
    return bytes + std::min(before, budget_.heldBytes());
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
    if (!hasPending_.load()) return;
    std::vector<Held> none;
    raiseFailures(none);
}

void BatchWriter::Impl::checkOpen(bool tableRow) const {
    if (tableRow != sink_->tableModel()) {
        throw OrvexException(tableRow ? "BatchWriter: addRow needs a writer on a TableSession"
                                      : "BatchWriter: add needs a writer on a Session or "
                                        "SessionPool; a TableSession writer takes addRow");
    }
    if (closed_) throw OrvexException("BatchWriter is closed");
}

void BatchWriter::Impl::add(const std::string& key, const RowView& row, bool tableRow) {
    checkOpen(tableRow);
    // A large row's copy is not kept past its add.
    struct Trim {
        ~Trim() { prepared.trim(); }
    } trim;
    // A large row is checked first and copied only once room for it is held: no thread holds
    // a large copy outside the count, waiting or not.
    prepared.prepare(key, row, false);
    const bool large = prepared.large();
    // The error callback's own add() leaves the failures pending: the one being delivered
    // is among them, and it must still reach the producers, flush() and close().
    if (callbackOf != this) raisePending();

    Shard& shard = shardOfThisThread();
    const uint64_t hash = OpenBuffers::hashOf(key);
    // Room taken for a large row before its copy is made; back to the pool unless used.
    struct Held {
        orvex::batch::MemoryBudget& budget;
        orvex::batch::Credit credit;
        ~Held() { budget.giveBack(credit); }
    } held{budget_, {}};
    Clock::time_point waitUntil = noWaitYet();
    for (;;) {
        if (large) {
            holdRoom(prepared.cellBytes(), held.credit, waitUntil);
            prepared.prepare(key, row);
        }
        size_t need = 0;
        if (tryAppend(shard, key, hash, need, held.credit)) return;
        if (large) prepared.trim();
        makeRoom(need, waitUntil);
    }
}

void BatchWriter::Impl::holdRoom(size_t bytes, orvex::batch::Credit& credit,
                                 Clock::time_point& waitUntil) {
    while (!budget_.take(credit, bytes)) makeRoom(bytes, waitUntil);
    orvex::batch::MemoryBudget::untake(credit, bytes);
}

bool BatchWriter::Impl::tryAppend(Shard& shard, const std::string& key, uint64_t hash,
                                  size_t& need, orvex::batch::Credit& held) {
    ShardLock lock(shard.mu, anyShard_);
    if (closed_) throw OrvexException("BatchWriter is closed");
    shard.credit.rows += held.rows;
    shard.credit.bytes += held.bytes;
    held = orvex::batch::Credit();
    const size_t found = shard.open.find(key, hash);
    std::unique_ptr<RowBuffer> fresh;
    RowBuffer* buffer;
    if (found != OpenBuffers::npos) {
        buffer = &shard.open.at(found);
    } else {
        fresh = std::make_unique<RowBuffer>(shard.recent, largestBlock_, &blocks_);
        fresh->setKey(key);
        buffer = fresh.get();
    }
    need = buffer->plan(prepared);
    // A row whose call alone passes the send reserve has the difference set aside too, so
    // that its call never borrows room rows hold.
    const size_t call = callMemoryOf(prepared, sink_->tableModel(), budget_.reserve());
    const size_t excess = call > budget_.reserve() ? call - budget_.reserve() : 0;
    const size_t setAside = budget_.setAsideBytes();
    if (need + std::max(excess, setAside) > budget_.forRows()) {
        const bool byItsCall = excess > 0 && excess >= setAside;
        throw OrvexException(
            "BatchWriter: a row of " + key + " needs " + std::to_string(need) + " bytes" +
            (byItsCall ? " and its call " + std::to_string(excess) +
                             " more than what is kept for the send in progress"
                       : std::string()) +
            ", more than maxBufferedBytes (" + std::to_string(options_.maxBufferedBytes) +
            ") leaves for rows (" +
            std::to_string(budget_.forRows() - (byItsCall ? 0 : setAside)) +
            "; the rest is kept for the send in progress)");
    }
    if (!budget_.take(shard.credit, need)) return false;
    if (excess > setAside && !budget_.setAside(excess)) {
        orvex::batch::MemoryBudget::untake(shard.credit, need);
        need += excess - std::min(excess, budget_.setAsideBytes());
        return false;
    }
    storeRow(shard, buffer, std::move(fresh), found, hash, need);
    return true;
}

void BatchWriter::Impl::storeRow(Shard& shard, RowBuffer* buffer,
                                 std::unique_ptr<RowBuffer> fresh, size_t slot, uint64_t hash,
                                 size_t need) {
    try {
        // Room for the buffer among the full ones, should this row fill it: nothing may fail
        // once the row is in. Grown by doubling: an exact reserve would copy the list on every
        // add once buffers fill faster than the thread takes them.
        if (shard.full.size() == shard.full.capacity()) {
            shard.full.reserve(std::max<size_t>(16, 2 * shard.full.capacity()));
        }
        if (fresh) {
            shard.open.reserveOne();
            const Clock::time_point due = deadlineAfter(options_.maxDelayMs);
            slot = shard.open.insert(hash, std::move(fresh), due);
            try {
                buffer->commit(prepared);
            } catch (...) {
                shard.open.remove(slot);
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
        orvex::batch::MemoryBudget::untake(shard.credit, need);
        throw;
    }
    // Only this shard's producers write these: no read-modify-write is shared.
    shard.rows.store(shard.rows.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    shard.bytes.store(shard.bytes.load(std::memory_order_relaxed) + need,
                      std::memory_order_relaxed);
    if (buffer->rows() >= options_.maxRowsPerTablet || buffer->payloadBytes() >= fullBytes_) {
        shard.full.push_back(shard.open.remove(slot));
        wake(false);
    }
}

void BatchWriter::Impl::makeRoom(size_t need, Clock::time_point& waitUntil) {
    refuseFromCallback("add() finding no room");
    // Failures waiting to be raised hold room: raising them gives it back.
    raisePending();
    if (waitUntil == noWaitYet()) waitUntil = deadlineAfter(options_.maxWaitMs);
    // Room may sit unused in other shards' credit.
    reclaimCredit();
    if (budget_.fits(need)) return;
    waitForRoom(need, waitUntil);
}

void BatchWriter::Impl::waitForRoom(size_t bytes, Clock::time_point deadline) {
    // Full buffers alone may not make room: ask the thread to send everything, at once or as
    // soon as the send in progress ends. A send of only the buffers due by then would leave
    // most rows behind and end in a call of a few tablets, a round trip for little; the
    // rows waiting fill the bound, so every call of the drain is a full one but its last.
    wake(true);
    // A while at most: room handed to a shard and not used comes back only when an adder
    // asks for it (reclaimCredit, which needs no lock held).
    constexpr std::chrono::milliseconds kRecheck{10};
    const Clock::time_point until = std::min(deadline, Clock::now() + kRecheck);
    // While calls fail, rows turn into failures that producers drop, into their arenas: a
    // producer that has to wait gives that back first (batch/HeapReturn.h).
    if (callsFailing()) orvex::batch::returnFreeHeap(std::min(deadline, giveUpAt()));
    const bool fits = budget_.waitForRoom(bytes, until, [this] { return closed_ || hasPending_; });
    if (closed_) throw OrvexException("BatchWriter is closed");
    if (fits || hasPending_ || until < deadline) return;
    throw OrvexException("BatchWriter: no room for a row within " +
                         std::to_string(options_.maxWaitMs) + " ms; " +
                         std::to_string(bufferedRows()) + " rows (" +
                         std::to_string(bufferedBytes()) + " bytes) are waiting to be sent");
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
    budget_.sending(rows, bytes);
}

void BatchWriter::Impl::takeAllFrom(Shard& shard, Buffers& taken) {
    OpenBuffers open;
    Buffers full;
    size_t rows, bytes;
    for (;;) {
        // Room in `taken` first, so that no buffer is ever out of the shard and not taken:
        // reserved outside the lock, and checked again, as producers may have added buffers.
        size_t count;
        {
            ShardLock lock(shard.mu, anyShard_);
            count = shard.full.size() + shard.open.size();
            if (taken.capacity() - taken.size() >= count) {
                open.swap(shard.open);
                full.swap(shard.full);
                shard.earliestDue = Clock::time_point::max();
                rows = shard.rows.load(std::memory_order_relaxed);
                bytes = shard.bytes.load(std::memory_order_relaxed);
                shard.rows.store(0, std::memory_order_relaxed);
                shard.bytes.store(0, std::memory_order_relaxed);
                break;
            }
        }
        taken.reserve(taken.size() + count + count / 2 + 16);
    }
    if (rows == 0 && full.empty() && open.empty()) return;
    budget_.sending(rows, bytes);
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

bool BatchWriter::Impl::callsFailing() const {
    const int64_t last = lastFailedCall_.load();
    return last != kNoFailedCall &&
           Clock::now() - Clock::time_point(Clock::duration(last)) < kFailingFor;
}

BatchWriter::Impl::Clock::time_point BatchWriter::Impl::handBackUntil() const {
    const Clock::time_point closeBy = giveUpAt();
    return closeBy == Clock::time_point::max() ? closeBy : closeBy + kHandBackMargin;
}

BatchWriter::Impl::Clock::time_point BatchWriter::Impl::callEnd() const {
    const Clock::time_point own = options_.closeTimeoutMs > 0
                                      ? deadlineAfter(options_.closeTimeoutMs)
                                      : Clock::time_point::max();
    return std::min(own, giveUpAt());
}

void BatchWriter::Impl::takeBuffers(Take take, Buffers& taken) {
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
}


// What a send reports, kept in the writer's counts as it goes.
class BatchWriter::Impl::Ledger : public orvex::batch::SendLedger {
public:
    Ledger(Impl& writer, bool background) : writer_(writer), background_(background) {}
    // The callback, if it ran, is done with the failures lent to it. The room of those
    // raised meanwhile comes back here, once the copies it read are freed.
    ~Ledger() override {
        size_t room = 0;
        for (Held& held : failures_) {
            if (held.failure && held.failure->giveBack()) room += held.bytes;
        }
        failures_.clear();
        writer_.budget_.unkeep(room);
    }

    Clock::time_point callEnd() override { return writer_.callEnd(); }
    Clock::time_point handBackUntil() override { return writer_.handBackUntil(); }
    void inFlight(size_t bytes, bool made) override { writer_.budget_.inFlight(bytes, made); }
    void reserveLeft(size_t bytes) override { writer_.blocks_.limit(bytes); }
    void done(size_t rows, size_t bytes) override { writer_.budget_.done(rows, bytes); }
    bool keep(size_t bytes) override { return writer_.budget_.keep(bytes); }
    // A background send takes on every buffered row while a producer waits for room, unless
    // a flush() waits for the slot (rows could then keep coming, and the flush wait on), or
    // a call of it failed and the error callback waits for its end: the failures lent to it
    // are then called back, and let go of, once the calls already made have ended, however
    // long producers keep the writer busy; the next send takes the rows on. Once the writer
    // is closed it takes on the last rows (none come after them) for close().
    // Out of memory, what was taken is in `buffers` and the rest stays buffered.
    void more(Buffers& buffers) override {
        if (!background_) return;
        if (!writer_.closed_) {
            if (!failures_.empty()) return;
            if (writer_.slotWanted_.load() != 0) return;
            MutexLock lock(writer_.signalMu_);
            if (!writer_.drain_) return;
            writer_.drain_ = false;
        }
        try {
            writer_.takeBuffers(Take::All, buffers);
        } catch (...) {
        }
    }
    // Raises nothing: a failure that cannot be held, out of memory, is raised counted only.
    void failed(BatchWriteFailure failure, size_t keptBytes,
                std::vector<orvex::EncodedTablet> encoded) override {
        const size_t rows = failure.rows;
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
            if (!owned) {
                writer_.budget_.unkeep(keptBytes);
                writer_.unreported(rows);
            }
        }
        if (background_) writer_.budget_.notify();
        // The failed call's requests are freed (batch/HeapReturn.h), given back before rows
        // handed back after it are made into tablets; not past that hand-back's end, so that
        // close() keeps its time.
        writer_.lastFailedCall_ = Clock::now().time_since_epoch().count();
        orvex::batch::returnFreeHeap(writer_.handBackUntil());
    }

    // The failures to call back (a background send's) or to raise (a caller's).
    std::vector<Held>& failures() { return failures_; }

private:
    Impl& writer_;
    const bool background_;
    std::vector<Held> failures_;
};

bool BatchWriter::Impl::hasCallback() {
    MutexLock lock(stateMu_);
    return callback_ && *callback_;
}

void BatchWriter::Impl::takeAndSend(Take take, Ledger& ledger) {
    Buffers taken;
    std::exception_ptr shortOfMemory;
    try {
        takeBuffers(take, taken);
    } catch (...) {
        shortOfMemory = std::current_exception();
    }
    if (Clock::now() >= handBackUntil()) {
        // close()'s time to hand rows back is up: nothing is cut, made or sent.
        orvex::batch::giveUpBuffers(taken, ledger, slotScope_);
    } else {
        orvex::batch::sendBuffers(taken, *sink_, budget_.reserve(), ledger, slotScope_);
    }
    leaveTaken(taken);
    if (shortOfMemory) std::rethrow_exception(shortOfMemory);
}

void BatchWriter::Impl::leaveTaken(Buffers& taken) {
    // Past close()'s deadline no row comes in: what the send gave up is not freed until
    // close() has its outcome. Out of memory, it is freed here.
    if (giveUpAt() == Clock::time_point::max()) return;
    if (std::none_of(taken.begin(), taken.end(), [](const auto& b) { return b != nullptr; })) {
        return;
    }
    try {
        MutexLock lock(stateMu_);
        leftovers_.buffers.push_back(std::move(taken));
    } catch (...) {
    }
}

void BatchWriter::Impl::leave(std::vector<Held>& failures) noexcept {
    try {
        MutexLock lock(stateMu_);
        std::vector<Held>& left = leftovers_.failures;
        if (left.empty()) {
            left.swap(failures);
        } else {
            left.reserve(left.size() + failures.size());
            for (Held& held : failures) left.push_back(std::move(held));
        }
    } catch (...) {
    }
    failures.clear();
}

void BatchWriter::Impl::freeLeftovers() noexcept {
    Leftovers leftovers;
    {
        MutexLock lock(stateMu_);
        std::swap(leftovers, leftovers_);
    }
    // The session the writer opened for itself closes there too, by close()'s deadline: its
    // closing talks to a node, which may be frozen.
    try {
        leftovers.closeOwnSession = sink_->releaseOwnSession(giveUpAt());
    } catch (...) {
        // Out of memory: the session closed here as the call raised, within its own bound.
    }
    if ((leftovers.buffers.empty() && leftovers.failures.empty() && !leftovers.closeOwnSession) ||
        freeing_.joinable()) {
        return;
    }
    try {
        freeing_ = std::thread([given = std::move(leftovers)]() mutable {
            given.buffers.clear();
            given.failures.clear();
            if (given.closeOwnSession) given.closeOwnSession();
        });
    } catch (...) {
        // No thread: freed here, as the lambda that holds them goes, the session closed
        // within its own bound.
    }
}

void BatchWriter::Impl::sendHeld(Take take, Ledger& ledger) { takeAndSend(take, ledger); }

bool BatchWriter::Impl::sendTaken(Take take, Ledger& ledger) {
    // A send in progress when close() began ends by its deadline, which is no later than
    // close()'s; the margin covers handing back what it did not send.
    const Clock::time_point closeBy = giveUpAt();
    // Counted while it waits: a background send then takes on no more rows (Ledger::more).
    struct Wanting {
        std::atomic<int>& count;
        bool waiting = true;
        void end() {
            if (waiting) --count;
            waiting = false;
        }
        ~Wanting() { end(); }
    } wanting{slotWanted_};
    ++slotWanted_;
    orvex::batch::SlotHold slot(
        sendMu_, slotScope_,
        closeBy == Clock::time_point::max() ? closeBy : closeBy + kSlotMargin);
    wanting.end();
    if (!slot.held()) return false;
    sendHeld(take, ledger);
    return true;
}

void BatchWriter::Impl::giveUpBuffered(Ledger& ledger) {
    // Without the slot: every call's deadline has passed, so the sink is never called.
    orvex::batch::GivingUp givingUp(slotScope_);
    takeAndSend(Take::All, ledger);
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
            (*callback)(held.failure->get(handBackUntil()));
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
            } catch (...) {
                // Only an allocation can fail here: what was taken is reported, the rest
                // stays buffered for the next send. Logging may fail as well.
                try {
                    log_error("BatchWriter: a background send ran out of memory; its rows "
                              "stay buffered");
                } catch (...) {
                }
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

void BatchWriter::Impl::unreported(size_t rows) noexcept {
    if (rows == 0) return;
    unreported_.fetch_add(rows);
    hasPending_ = true;
    budget_.notify();
}

void BatchWriter::Impl::pend(std::vector<Held>& own) noexcept {
    if (own.empty()) return;
    size_t kept = 0;
    {
        MutexLock lock(stateMu_);
        for (; kept < own.size(); ++kept) {
            try {
                pending_.push_back(std::move(own[kept]));
            } catch (...) {
                break;
            }
            hasPending_ = true;
        }
    }
    for (size_t i = kept; i < own.size(); ++i) {
        if (own[i].failure->settle()) budget_.unkeep(own[i].bytes);
        unreported(own[i].failure->rows());
    }
    own.clear();
}

size_t BatchWriter::Impl::settle(const std::vector<Held>& failures) {
    size_t room = 0;
    for (const Held& held : failures) {
        if (held.failure->settle()) room += held.bytes;
    }
    return room;
}

void BatchWriter::Impl::raiseFailures(std::vector<Held>& own, bool closing) {
    size_t rows = 0;
    bool settled = false;
    try {
        size_t counted = 0;
        {
            MutexLock lock(stateMu_);
            // Room first: the failures leave pending_ only into a list that holds them all.
            own.reserve(own.size() + pending_.size());
            for (auto& held : pending_) own.push_back(std::move(held));
            pending_.clear();
            counted = unreported_.exchange(0);
            hasPending_ = false;
        }
        if (own.empty() && counted == 0) return;
        // Failures raised before are freed by now, in the arenas of the threads that raised
        // them: given back before these tablets are made (batch/HeapReturn.h).
        orvex::batch::returnFreeHeap(giveUpAt());
        rows = counted;
        for (const Held& held : own) rows += held.failure->rows();
        orvex::batch::FailureLog log;
        if (own.size() > 1) {
            // The merged lists made once, at their size: grown by doubling, they would hold
            // the tablets' slots and the devices' names (of one-row devices, much of what a
            // failure takes) twice as they grow, in fresh memory the heap keeps once freed.
            size_t tablets = 0, devices = 0;
            for (const Held& held : own) {
                const BatchWriteFailure& failure = held.failure->get(handBackUntil());
                tablets += failure.tablets.size();
                devices += failure.devices.size();
            }
            log.reserve(tablets, devices);
        }
        // The error callback of a send still running may read it too: take() then copies.
        for (auto& held : own) log.add(held.failure->take(handBackUntil()));
        if (counted != 0) {
            log.add(orvex::batch::countedFailure(
                std::make_exception_ptr(std::bad_alloc()), counted, {}));
        }
        BatchWriteFailure merged = log.take();
        // A failure the callback still reads keeps its room until the callback is done.
        settled = true;
        budget_.unkeep(settle(own));
        BatchWriteException raised(std::move(merged));
        if (closing) {
            leave(own);
        } else {
            own.clear();
        }
        throw raised;
    } catch (const BatchWriteException&) {
        throw;
    } catch (...) {
        // Out of memory while merging: the rows are raised counted only, by the next call.
        if (!settled) budget_.unkeep(settle(own));
        own.clear();
        unreported(rows);
        throw;
    }
}

void BatchWriter::Impl::flush() {
    refuseFromCallback("flush()");
    Ledger ledger(*this, false);
    try {
        sendTaken(Take::All, ledger);
    } catch (...) {
        // Out of memory while taking the rows: those not taken stay buffered; the failures
        // of those sent are raised by the next call.
        callBack(ledger.failures());
        pend(ledger.failures());
        throw;
    }
    callBack(ledger.failures());
    raiseFailures(ledger.failures());
}

void BatchWriter::Impl::close() {
    refuseFromCallback("close()");
    Ledger ledger(*this, false);
    std::exception_ptr unexpected;
    {
        MutexLock closing(closeMu_);
        if (closed_) {
            // Failures an earlier close() could not raise, out of memory.
            raisePending();
            return;
        }
        if (options_.closeTimeoutMs > 0) {
            closeBy_ = deadlineAfter(options_.closeTimeoutMs).time_since_epoch().count();
        }
        closed_ = true;  // no row comes in after this: the send below takes the last ones
        budget_.notify();
        {
            MutexLock lock(signalMu_);
            stop_ = true;  // the thread ends after the send it is in, if any
        }
        work_.notify_all();
        // Failures dropped by producers left free heap in their arenas: given back before
        // this send makes the tablets of what it gives up (batch/HeapReturn.h).
        if (lastFailedCall_.load() != kNoFailedCall) orvex::batch::returnFreeHeap(giveUpAt());
        // The slot does not come in time only when a session call outlived its deadline:
        // what is left is then given up without waiting for it. Out of memory while taking
        // the rows, those left are taken once more: none stays behind a closed writer.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                if (!sendTaken(Take::All, ledger)) giveUpBuffered(ledger);
                unexpected = nullptr;
                break;
            } catch (...) {
                unexpected = std::current_exception();
            }
        }
    }
    // Outside every lock: the thread may be calling back, and the callback may wait for
    // another thread's close() or close another writer.
    endBackground();
    // What the sends gave up, and the failures once raised, are freed after close() has its
    // outcome, off its path: as it returns or raises.
    struct FreeLeftovers {
        Impl& writer;
        ~FreeLeftovers() { writer.freeLeftovers(); }
    } freeLeftovers{*this};
    blocks_.close();
    callBack(ledger.failures());
    if (unexpected) {
        pend(ledger.failures());
        std::rethrow_exception(unexpected);
    }
    raiseFailures(ledger.failures(), true);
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
