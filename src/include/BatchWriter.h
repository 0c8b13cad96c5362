#ifndef ORVEX_BATCH_WRITER_H
#define ORVEX_BATCH_WRITER_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DataTypes.h"
#include "Exceptions.h"
#include "OrvexExport.h"

class Session;
class SessionPool;
class TableSession;

struct BatchWriterOptions {
    size_t maxRowsPerTablet = 10000;   // a device's tablet is sent when it holds this many rows
    int64_t maxDelayMs = 1000;         // a row is sent at most this long after it was added;
                                       // 0: only by size, flush(), close()
    size_t maxBufferedRows = 1000000;  // add() waits for room beyond this many rows
    int64_t maxWaitMs = 60000;         // how long add() waits for room before it throws
};

// Rows a writer could not confirm as stored: a send failed after the session's own retries.
// Some of them may have been stored (a write of several nodes fails as a whole), none twice
// by the writer: the writer never sends a row again.
struct ORVEX_EXPORT BatchWriteFailure {
    std::string message;               // what the session raised
    size_t rows = 0;                   // rows not known to be stored
    std::vector<std::string> devices;  // their devices (tree model) or tables (table model)
    std::exception_ptr cause;          // the session's exception
};

// One or more failed sends of a writer, raised once by the next add(), flush() or close().
// rowsLost() is the sum over the failures since the last one was raised.
class ORVEX_EXPORT BatchWriteException : public OrvexException {
public:
    explicit BatchWriteException(const BatchWriteFailure& failure);
    ~BatchWriteException() override;

    size_t rowsLost() const { return rowsLost_; }
    const std::vector<std::string>& devices() const { return devices_; }
    // The first failure's own exception (OrvexConnectionException, ExecutionException, ...).
    std::exception_ptr cause() const { return cause_; }

private:
    size_t rowsLost_;
    std::vector<std::string> devices_;
    std::exception_ptr cause_;
};

// Turns rows added one at a time into tablets: one tablet per device (tree model) or per table
// (table model), sent when full, when its oldest row is maxDelayMs old (from a background
// thread, one per writer), and on flush(), close() and destruction.
//
//   BatchWriter writer(session);
//   double v = 21.5;
//   writer.add("root.sg.d1", time, {"temperature"}, {TSDataType::DOUBLE}, {(char*)&v});
//   writer.flush();
//
// A row whose names differ from its device's buffered ones widens that tablet: a column the
// row lacks is null in it, a new column is null in earlier rows. Tablets are sent in time
// order; of rows with one time, in the order they were added. Tablets are not aligned, and
// one call carries a few MiB of values at most (a larger batch goes out in several calls,
// in order). All-null columns are dropped by the session, as for any tablet. A row never
// reaches the server twice through the writer: the session's write loop has already retried
// a failed send (at least once), and rows it could not write are reported, never sent again.
//
// Threads: add(), addRow(), flush(), bufferedRows() and close() may be called from any number
// of threads at once. add() waits on the network only while the buffer is full. Sends are
// made one at a time (one flush at a time), on the background thread or in the thread that
// calls flush() or close(); rows added while a flush runs go into the next one.
//
// The session: from construction until close() returns the writer owns the session's one
// caller slot. A caller must not call the Session or TableSession at all meanwhile (use
// another session, or a SessionPool writer, whose sessions are taken per flush and shared
// with other users of the pool). The session must be open, and it, or the pool, must
// outlive the writer.
//
// Locking, for the implementer (src/batch): close lock, then flush lock, then the buffer
// lock; the buffer lock is never held while sending or calling the error callback.
class ORVEX_EXPORT BatchWriter {
public:
    class ORVEX_NO_EXPORT Impl;
    // Receives each failed send, on the thread that made it, after the send and with no lock
    // of the writer held. It must not call this writer (add() could wait for room that only
    // the calling thread would make).
    using ErrorCallback = std::function<void(const BatchWriteFailure&)>;

    // Options out of range (maxRowsPerTablet or maxBufferedRows 0, maxRowsPerTablet beyond a
    // request's 2^31 - 1 rows, a negative time) raise std::invalid_argument.
    explicit BatchWriter(Session& session, BatchWriterOptions options = {});
    explicit BatchWriter(SessionPool& pool, BatchWriterOptions options = {});
    explicit BatchWriter(TableSession& session, BatchWriterOptions options = {});
    // close(), without throwing: a failure is logged as an ERROR line.
    ~BatchWriter();

    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    // Tree model (a Session or SessionPool writer): values as Session::insertRecord's typed
    // form (bool, int32_t, int64_t, float, double, OrvexDate, NUL-terminated text) except that
    // a null pointer is a null value. Values are copied before add() returns. OrvexException,
    // with nothing buffered, for: unequal list lengths, a repeated name, a type of no value
    // (UNKNOWN), a type other than the one the device's buffered column has, a writer that is
    // closed or of the table model, and no room within maxWaitMs. A pending failure of an
    // earlier send is raised first, as BatchWriteException, and the row is not taken.
    void add(const std::string& deviceId, int64_t time,
             const std::vector<std::string>& measurements,
             const std::vector<TSDataType::TSDataType>& types, const std::vector<char*>& values);
    // Table model (a TableSession writer): one row of `table`. As add(); a column's category
    // must also match its buffered one.
    void addRow(const std::string& table, int64_t time, const std::vector<std::string>& columns,
                const std::vector<TSDataType::TSDataType>& types,
                const std::vector<ColumnCategory>& categories, const std::vector<char*>& values);

    // Sends every row buffered when it is called and returns when the server has them. Raises
    // BatchWriteException for rows of this flush or of earlier background sends that were
    // not stored.
    void flush();
    // flush(), then stops the background thread; later adds raise OrvexException. Closing a
    // closed writer does nothing.
    void close();

    // Rows added and not yet sent (a send in progress included).
    size_t bufferedRows() const;

    // Replaces the callback; safe at any time.
    void setErrorCallback(ErrorCallback callback);

private:
    std::unique_ptr<Impl> impl_;
};

#endif  // ORVEX_BATCH_WRITER_H
