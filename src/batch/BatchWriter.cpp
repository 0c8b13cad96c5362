#include "BatchWriter.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "batch/BatchWriterImpl.h"
#include "batch/SendInCalls.h"
#include "model/Logging.h"

using orvex::batch::RowBuffer;
using orvex::batch::RowView;

namespace {

BatchWriterOptions checked(BatchWriterOptions options) {
    if (options.maxRowsPerTablet == 0 ||
        options.maxRowsPerTablet > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::invalid_argument("BatchWriter: maxRowsPerTablet must be 1 to 2^31 - 1");
    }
    if (options.maxBufferedRows == 0) {
        throw std::invalid_argument("BatchWriter: maxBufferedRows must be at least 1");
    }
    if (options.maxDelayMs < 0 || options.maxWaitMs < 0) {
        throw std::invalid_argument("BatchWriter: maxDelayMs and maxWaitMs must not be negative");
    }
    return options;
}

// Now plus `ms`, a time beyond a century taken as a century: the clock's range ends a few
// centuries after its start.
std::chrono::steady_clock::time_point deadlineAfter(int64_t ms) {
    constexpr int64_t kCenturyMs = 100LL * 366 * 24 * 3600 * 1000;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(ms, kCenturyMs));
}

}  // namespace

// ---- Impl ----

BatchWriter::Impl::Impl(std::unique_ptr<orvex::batch::TabletSink> sink, BatchWriterOptions options)
    : options_(checked(options)), sink_(std::move(sink)) {
    thread_ = std::thread([this] { run(); });
}

BatchWriter::Impl::~Impl() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        work_.notify_all();
        thread_.join();
    }
}

void BatchWriter::Impl::add(const std::string& key, const RowView& row, bool tableRow) {
    if (tableRow != sink_->tableModel()) {
        throw OrvexException(tableRow ? "BatchWriter: addRow needs a writer on a TableSession"
                                      : "BatchWriter: add needs a writer on a Session or "
                                        "SessionPool; a TableSession writer takes addRow");
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) throw OrvexException("BatchWriter is closed");
    if (buffered_ >= options_.maxBufferedRows) waitForRoom(lock);
    if (!pending_.empty()) {
        BatchWriteFailure failure = pending_.take();
        lock.unlock();
        throw BatchWriteException(failure);
    }

    auto found = open_.find(key);
    if (found == open_.end()) {
        auto rows = std::make_unique<RowBuffer>(key);
        rows->append(row);  // a refused row leaves no buffer behind
        const uint64_t serial = nextSerial_++;
        found = open_.emplace(key, Open{std::move(rows), serial}).first;
        if (options_.maxDelayMs > 0) {
            const bool wasIdle = deadlines_.empty();
            deadlines_.push_back({deadlineAfter(options_.maxDelayMs), key, serial});
            if (wasIdle) work_.notify_one();
        }
    } else {
        found->second.rows->append(row);
    }
    ++buffered_;
    if (found->second.rows->rows() >= options_.maxRowsPerTablet) {
        full_.push_back(std::move(found->second.rows));
        open_.erase(found);
        work_.notify_one();
    }
}

void BatchWriter::Impl::waitForRoom(std::unique_lock<std::mutex>& lock) {
    const auto deadline = deadlineAfter(options_.maxWaitMs);
    while (buffered_ >= options_.maxBufferedRows && !closed_) {
        // Full buffers alone may not make room: ask the thread to send everything.
        drain_ = true;
        work_.notify_one();
        if (room_.wait_until(lock, deadline) == std::cv_status::timeout &&
            buffered_ >= options_.maxBufferedRows) {
            throw OrvexException("BatchWriter: no room for a row within " +
                                 std::to_string(options_.maxWaitMs) + " ms; " +
                                 std::to_string(buffered_) + " rows are waiting to be sent");
        }
    }
    if (closed_) throw OrvexException("BatchWriter is closed");
}

bool BatchWriter::Impl::dueLocked(Clock::time_point now) {
    while (!deadlines_.empty()) {
        const Deadline& oldest = deadlines_.front();
        auto found = open_.find(oldest.key);
        if (found != open_.end() && found->second.serial == oldest.serial) {
            return oldest.at <= now;
        }
        deadlines_.pop_front();  // that buffer was sent by size or by a flush
    }
    return false;
}

bool BatchWriter::Impl::workLocked(Clock::time_point now) {
    return !full_.empty() || drain_ || dueLocked(now);
}

BatchWriter::Impl::Buffers BatchWriter::Impl::takeLocked(Take take) {
    Buffers taken = std::move(full_);
    full_.clear();
    if (take == Take::All || drain_) {
        for (auto& entry : open_) taken.push_back(std::move(entry.second.rows));
        open_.clear();
        deadlines_.clear();
        drain_ = false;
        return taken;
    }
    const Clock::time_point now = Clock::now();
    while (dueLocked(now)) {
        auto found = open_.find(deadlines_.front().key);
        taken.push_back(std::move(found->second.rows));
        open_.erase(found);
        deadlines_.pop_front();
    }
    return taken;
}

std::vector<BatchWriteFailure> BatchWriter::Impl::sendTaken(Take take, bool background) {
    std::vector<BatchWriteFailure> failures;
    std::shared_ptr<ErrorCallback> callback;
    {
        std::lock_guard<std::mutex> sending(flushMu_);
        Buffers taken;
        {
            std::lock_guard<std::mutex> lock(mu_);
            taken = takeLocked(take);
            callback = callback_;
        }
        if (taken.empty()) return failures;
        size_t rows = 0;
        for (const auto& buffer : taken) rows += buffer->rows();
        try {
            failures = orvex::batch::sendInCalls(taken, *sink_);
        } catch (...) {
            // Out of memory while splitting the batch: whatever was not sent is lost, and
            // all of it is reported so.
            BatchWriteFailure failure;
            failure.cause = std::current_exception();
            failure.message = extractExceptionMessage(failure.cause);
            failure.rows = rows;
            failures.assign(1, failure);
        }
        std::lock_guard<std::mutex> lock(mu_);
        buffered_ -= rows;
        if (background) {
            for (const auto& failure : failures) pending_.add(failure);
        }
        room_.notify_all();
    }
    if (callback && *callback) {
        for (const auto& failure : failures) {
            try {
                (*callback)(failure);
            } catch (const std::exception& e) {
                log_error(std::string("BatchWriter: the error callback raised: ") + e.what());
            } catch (...) {
                log_error("BatchWriter: the error callback raised a non-standard exception");
            }
        }
    }
    return failures;
}

void BatchWriter::Impl::run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        if (workLocked(Clock::now())) {
            lock.unlock();
            sendTaken(Take::Due, true);
            lock.lock();
            continue;
        }
        if (deadlines_.empty()) {
            work_.wait(lock);
        } else {
            work_.wait_until(lock, deadlines_.front().at);
        }
    }
}

void BatchWriter::Impl::raiseFailures(std::vector<BatchWriteFailure> own) {
    orvex::batch::FailureLog log;
    for (const auto& failure : own) log.add(failure);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!pending_.empty()) log.add(pending_.take());
    }
    if (!log.empty()) throw BatchWriteException(log.take());
}

void BatchWriter::Impl::flush() { raiseFailures(sendTaken(Take::All, false)); }

void BatchWriter::Impl::close() {
    std::lock_guard<std::mutex> closing(closeMu_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_ && !thread_.joinable()) return;
        closed_ = true;  // no row comes in after this: the send below takes the last ones
    }
    room_.notify_all();
    std::vector<BatchWriteFailure> own;
    std::exception_ptr unexpected;
    try {
        own = sendTaken(Take::All, false);
    } catch (...) {
        unexpected = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    work_.notify_all();
    thread_.join();
    if (unexpected) std::rethrow_exception(unexpected);
    raiseFailures(std::move(own));
}

size_t BatchWriter::Impl::bufferedRows() const {
    std::lock_guard<std::mutex> lock(mu_);
    return buffered_;
}

void BatchWriter::Impl::setErrorCallback(ErrorCallback callback) {
    auto shared = std::make_shared<ErrorCallback>(std::move(callback));
    std::lock_guard<std::mutex> lock(mu_);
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

void BatchWriter::setErrorCallback(ErrorCallback callback) {
    impl_->setErrorCallback(std::move(callback));
}
