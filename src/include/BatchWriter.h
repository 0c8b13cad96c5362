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
#include "Tablet.h"

class Session;
class SessionPool;
class TableSession;

struct BatchWriterOptions {
    size_t maxRowsPerTablet = 10000;  // a device's rows are sent when it holds this many
    int64_t maxDelayMs = 1000;        // a row is sent at most this long after it was added;
                                      // 0: only by size, flush(), close()
    size_t maxBufferedRows = 1000000;            // add() waits for room beyond this many rows
    size_t maxBufferedBytes = 64 * 1024 * 1024;  // ... or beyond this many bytes held (see Memory)
    int64_t maxWaitMs = 60000;  // how long add() waits for room before it throws
    // close() and the destructor return within about this long whatever the node does; rows
    // not confirmed stored by then are reported lost. Also the longest any one call of the
    // writer may take. 0: no bound.
    int64_t closeTimeoutMs = 30000;
};

// Rows a writer could not confirm as stored: a send failed after the session's own retries,
// or close() ran out of time.
struct ORVEX_EXPORT BatchWriteFailure {
    std::string message;  // what the session raised, or why the rows were given up
    // The rows, ready to be written again: one tablet per tablet sent, in send order, each of
    // one device (tree model) or table (table model) and within the limits of one request. A
    // device whose rows went out in several tablets (cut by time or by columns, in one
    // request or several) has one for each that failed. Empty when the
    // rows could not be kept: out of memory, a send abandoned by close() (rows given up
    // more than a moment after closeTimeoutMs are not made into tablets), or tablets that
    // would take the writer past maxBufferedBytes (see Memory in BatchWriter); `rows` and
    // `devices` still count them.
    std::vector<Tablet> tablets;
    // Rows not known to be stored; a row whose cells went out in several tablets (see Shapes
    // in BatchWriter) counts once in each lost one.
    size_t rows = 0;
    std::vector<std::string> devices;  // their devices or tables, each once
    std::exception_ptr cause;          // the session's exception
};

// One or more failed sends of a writer, raised once by the next add(), flush() or close().
// rowsLost() is the sum over the failures since the last one was raised.
class ORVEX_EXPORT BatchWriteException : public OrvexException {
public:
    explicit BatchWriteException(BatchWriteFailure failure);
    ~BatchWriteException() override;

    size_t rowsLost() const { return failure_->rows; }
    const std::vector<std::string>& devices() const { return failure_->devices; }
    // The rows lost (see BatchWriteFailure::tablets).
    const std::vector<Tablet>& tablets() const { return failure_->tablets; }
    // The first failure's own exception: ExecutionException for a request a node refused
    // whole, BatchExecutionException (with one status per tablet of that node's request,
    // its text the code and message of each refused tablet) for tablets refused one by one,
    // OrvexConnectionException when a node could not be reached or did not answer in time,
    // OrvexException when close() gave up.
    std::exception_ptr cause() const { return failure_->cause; }

private:
    std::shared_ptr<const BatchWriteFailure> failure_;  // shared: exceptions are copied
};

// Turns rows added one at a time into tablets: per device (tree model) or per table (table
// model), sent when a device holds maxRowsPerTablet rows or a few MiB (a sixteenth of
// maxBufferedBytes when that is less), when its oldest row is
// maxDelayMs old (from a background thread, one per writer), and on flush(), close() and
// destruction.
//
//   BatchWriter writer(session);
//   double v = 21.5;
//   writer.add("root.sg.d1", time, {"temperature"}, {TSDataType::DOUBLE}, {(char*)&v});
//   writer.flush();
//
// Shapes. Rows of one device may name different columns: a row costs the cells it carries,
// and a column a row lacks is null in the tablet it goes out in. A device's rows are cut by
// time into tablets holding at most 8 times the cells the rows carry plus 4,096. Rows that
// carry few of their device's columns are sent at about their size: when cutting them by
// columns costs fewer bytes (each tablet counted 512 bytes more), they go out in tablets of
// groups of columns, each holding the rows that have a value in the group, and the times and
// values (nulls at their width) of the device's tablets then stay within 1.5 times those of
// its cells each sent with its row's time (8 bytes plus the cell's width on the wire), plus
// the tablets' bitmaps. Rows of 3 of 300 INT64 columns, for instance, send at most 72 bytes
// of times and values a row. A row cut so has its time in each tablet that holds one of its
// cells. A device's tablets go out in order, as many in one call as the call's bytes allow,
// each an entry of the request of its own; a call holding a tablet of a device that a call
// on the wire holds too waits for that call, so the node takes them in order.
// A device's rows are sent in time order, column by column where they were cut by columns;
// of rows with one time, in the order they were added, so that the cell added last is the
// one stored. Tablets are not aligned. All-null columns are dropped by the session, as for
// any tablet. A tablet's columns come in the order its rows name them: those of its first
// row (in time order) first, then each column a later row adds, a row's own columns in the
// order the device's rows first named them, which a later row may not repeat. Null masks are
// those of a caller's tablet: a bit per row, the spare bits past the last row clear.
//
// Requests. Every request the writer sends, counted byte for byte as the wire holds it
// (paths, names, types, bitmaps, times, values, text lengths), aims at a few MiB and never
// passes the frame limit a node accepts (16,384,000 bytes): a batch goes out in several
// calls, in order, and a device's rows are split into several tablets when one would pass
// the target, or when its columns grow far beyond what its rows carry. A call is cut by its
// request bytes and by the memory kept for sending (see Memory), never by a count of
// tablets: thousands of one-row devices share a call. A row whose tablet alone would pass
// the frame limit is refused by add().
//
// Calls in flight. A Session writer has up to two calls on the wire: the first on the
// caller's session, the second on a session of the writer's own, logged in the first time a
// call finds the caller's session busy, since a node answers the calls of one connection in
// turn. It logs in over the caller's settings as they stand: login and TLS, the nodes the
// caller's session knows then (the one it is logged in to first), and its request and
// operation time-outs in force (Session::setRequestTimeoutMs, setOperationTimeoutMs), which
// bound that login too and are taken again by each call made on it. It runs no node
// discovery of its own. While that login fails, the second call waits for the caller's
// session, and a later one tries the login again. The writer's own session is closed as
// close() returns, off its path and by its deadline (a node that does not answer by then has
// the connection closed unconfirmed); nothing of it runs on after that.
// A TableSession writer has one call on the wire at a time. A SessionPool writer has up to
// two, each on a pool session of its own (one for a pool of one session); the second waits
// for a pool session as any user of the pool does. The requests of one call to different
// nodes go out side by side. Each call takes at most its share of the memory kept for
// sending (see Memory), so a call is made while another is on the wire only as far as that
// memory allows, else once the oldest has ended. Each call is sent on a thread of its own;
// outcomes are reported in call order.
//
// Delivery. At least once within the session's retries: a send the session retried after a
// time-out may have reached the server twice. Rows the session could not write are reported
// (error callback, then BatchWriteException) and never sent again by the writer. After a
// time-out a device's rows may be stored out of order: the node may still serve the call that
// timed out later, after a later call of the same device, so that a later row of that device
// and time, which the writer confirmed stored, is overwritten by the earlier one (reported
// lost, as possibly stored); no client can recall a request the node already holds. A call
// whose devices are led by several nodes goes out as one request per node, and each node's
// outcome counts on its own: a node that answers with one status per tablet loses only the
// tablets it refused; a node that refuses its whole request, or whose outcome is unknown
// (a failed connection, a time-out), loses every tablet of its request, although some may
// have been stored; tablets the other nodes accepted are not counted. A table's rows go to
// the nodes of their devices and count the same way, per node. A send that runs out of
// memory reports as lost, counted only, the rows of its calls whose outcome it had not yet
// reported, and of those not yet made; rows a node was known to store by then are not
// counted, and a call still on the wire is waited for to know it. A failure the writer could
// not record for want of memory after its node refused the rows is counted the same way.
//
// Memory. Everything the writer holds counts toward maxBufferedBytes: the buffered rows (cells,
// text included, and bookkeeping) until the call of their last tablet ends; while a send runs,
// each tablet's request entry, encoded straight from the rows (for a table writer, the tablet
// it is encoded from too), its place in the session's request, the send's own record of it, and
// what the transport copies of it (estimated per tablet, before it is made; the transport's
// buffer is sized once to a request of many small tablets); and the tablets of failures not yet
// raised, counted before they are made. A quarter of the bound, at most 16 MiB, is kept for the
// send in progress: rows take the rest, and a send goes out in calls whose requests fit the
// quarter (the calls on the wire and the next one, made meanwhile; a Session or pool writer's
// two calls on the wire half of it each). A row whose call alone would pass the quarter (a row
// of more than about a quarter of the bound) has the difference set aside beside the quarter
// when add() takes it, and the room set aside stays, as large as the largest such difference,
// for the writer's life: rows have that much less from then on, and its call borrows no room
// rows hold. The request buffers of calls that ended are kept for the next call, of this send
// or a later one, as the session keeps its own: within what the quarter leaves beside the other
// calls in flight (beside its own too, for a call that lost rows), so that no tablet is encoded
// into fresh pages once the writer is warm, even where one call takes the whole quarter. The row
// stores of sent buffers are kept likewise, in what the quarter leaves beside those too, for
// the next buffers to store rows in (but a large row's memory, given back to the system);
// close() frees them. A failed send's tablets take room as rows do until they are raised and,
// with an error callback set, called back: add() raises them first when it finds no room, and
// a failure whose tablets the bound has no room for reports its rows counted only; once
// raised and called back the writer lets go of them (the raised copy is the caller's), and
// their room serves rows again. add() waits for room, up to maxWaitMs, while taking the row would pass
// maxBufferedRows rows or what the bound leaves for rows, and raises after that; a row that by
// itself needs more than that (with the room its call needs set aside) is refused. A row of
// more than 64 KiB is copied only once its room is held, so that a producer, waiting or not,
// holds no more than a small row's copy outside the count, and into memory mapped from the
// system for it alone (counted in whole pages) and given back to the system once sent: from the
// heap, it would stay with the producing thread's arena. No thread keeps a large row's copy
// after its add(). bufferedBytes() reports the count, which never passes maxBufferedBytes (but
// for a row whose names, of more than about 70 bytes each, hide from add() that its call passes
// the quarter: that call borrows from the room rows have, as far as it is free).
// While calls fail, the writer gives the process's free heap back to the system (glibc's
// malloc_trim, over every thread's arena): when a call fails, before a failure's tablets are
// made, when a producer has to wait for room, and as close() begins. A failed send's memory is
// freed by the threads that made it, producers dropping raised failures among them, and the
// heap would keep each thread's share free in that thread's arena. The process trims at most
// once per 20 ms and for at most about a fifth of the time, never so that a trim would end
// past close()'s deadline (for a call failing as close() hands rows back, past that hand-back's
// end: what the call freed is given back before those rows are made into tablets); a writer
// whose calls succeed never trims.
// What a process's resident memory gains from a writer, with a node that does not answer and
// failures waiting to be raised, was measured (batch_writer_bench) for narrow, wide, sparse and
// one-row-device rows, rows of 4 MB texts and a mix, at 8 and 64 MiB, from 1 and from 4
// producers. Against a node frozen for 10 s it stayed within 1.25 x maxBufferedBytes + 4 MB
// for every shape (at most 1.6 x at 8 MiB and 1.2 x at 64 MiB). Against a node refusing every
// write, with an error callback set, it stayed within that for wide, sparse and text rows,
// and reached 2.5 x at 8 MiB and 1.5 x at 64 MiB for narrow, one-row-device and mixed rows
// from 4 producers, as a writer without a callback did on the same machine (2.5 x and 1.45 x
// for narrow rows). The heap had at most 1.4 x the bound in use at once at 8 MiB and 1.05 x
// at 64 MiB, the session's buffers included, and the tablets of failures raised, which are
// the caller's until it lets go of the exception while their room already serves rows
// again; what resident memory holds beyond that is free memory in the threads' arenas
// between two trims.
// A failure's tablets are made by the thread that raises it (or runs the error callback):
// until then the writer keeps its rows as encoded for the request, counted as the tablets
// they will become, and each entry is freed as soon as its tablet is made.
//
// Out of memory. A failed allocation (std::bad_alloc) in add(), flush(), close() or the
// background thread loses no row: add() takes its row whole or not at all; rows a send had
// not yet taken stay buffered for the next one; failures that could not be kept as tablets
// are reported with their rows counted only, by the next add(), flush() or close() (a close()
// that ran out of memory leaves them to the next close()). The room of each comes back.
//
// Closing. close() and the destructor return within about closeTimeoutMs. Every call the
// writer makes ends within closeTimeoutMs, or what is left of close()'s time once close()
// began, or the session's operation time-out (Session::setOperationTimeoutMs), whichever
// comes first, the setting left as it is; a pool writer also waits no longer for a pool
// session. So a send in
// flight when close() begins ends in time, and calls not started in time are not made.
// Rows not confirmed stored by then are reported lost: to the error callback, by close() as
// BatchWriteException, by the destructor as an ERROR line. Rows left when the time is up, and
// the tablets of failures not yet made, are handed back as tablets only for a moment past it,
// and as far as maxBufferedBytes has room for their tablets; the rest are counted, their
// devices named, so that close() does no other work per row it gives up after its deadline.
// What it gives up is freed once close() has returned or raised, on a thread of the writer's
// own that the destructor joins. They may still have been stored, as with any write that
// timed out.
//
// Threads: add(), addRow(), flush(), bufferedRows() and close() may be called from any number
// of threads at once, and add side by side whatever devices they share: a row takes only the
// lock of its thread's own shard, and room is handed to a shard in chunks, so the counters
// producers share are touched once per chunk, not per row. Rows one thread adds for a device
// keep their order; rows of one device from two threads are sent in tablets of their own.
// The sending thread holds a shard's lock only to swap its buffers out (or to pick out those
// due by maxDelayMs).
// add() waits on the network only while the buffer is full. Sends are made one at a time, on
// the background thread or in the thread that calls flush() or close() (their calls on the
// wire each on a thread of its own, see Calls in flight); rows added while a flush runs go
// into the next one. A background send takes on the rows producers waiting for room add
// while its calls are on the wire (and, once close() began, the last rows), so that the wire
// stays busy and its calls full, unless a flush() waits for it or, with an error callback
// set, one of its calls failed.
//
// The session: from construction until close() returns the writer owns the session's one
// caller slot. A caller must not call the Session or TableSession at all meanwhile (use
// another session, or a SessionPool writer, whose sessions are taken per flush and shared
// with other users of the pool). The session must be open, and it, or the pool, must
// outlive the writer.
class ORVEX_EXPORT BatchWriter {
public:
    class ORVEX_NO_EXPORT Impl;
    // Receives each failed send, on the thread that made it, after the send and with no lock of
    // the writer held (close() calls it after letting go of its own: the callback may close
    // another writer, or wait for another thread's close() of this one, which then returns
    // without waiting for the callback). A background send takes on no more rows once one of
    // its calls failed, so a failure is called back once the calls already made have ended,
    // however long producers keep the writer busy. A call of this writer from the callback that could
    // wait on the writer (flush, close, the destructor's close, an add that finds no room)
    // raises OrvexException at once. An add from the callback raises no pending failure: the
    // one being delivered still reaches the next add, flush or close of another caller.
    using ErrorCallback = std::function<void(const BatchWriteFailure&)>;

    // Options out of range (maxRowsPerTablet, maxBufferedRows or maxBufferedBytes 0,
    // maxRowsPerTablet beyond a request's 2^31 - 1 rows, a negative time) raise
    // std::invalid_argument.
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
    // (UNKNOWN), a type other than the one the device's buffered column has, a row too large
    // for one request or for maxBufferedBytes (with its call's room, see Memory), a writer
    // that is closed or of the table model, and no room within maxWaitMs. A pending failure
    // of an earlier send is raised first, as BatchWriteException, and the row is not taken.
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
    // flush() within closeTimeoutMs, then stops the background thread; later adds raise
    // OrvexException. Closing a closed writer does nothing.
    void close();

    // Rows added and not yet sent (a send in progress included).
    size_t bufferedRows() const;
    // Bytes counted against maxBufferedBytes: those rows, the tablets and request of a send
    // in progress, and the tablets of failures not yet raised or still read by the error
    // callback (which close() does not wait for). Within maxBufferedBytes (see Memory).
    size_t bufferedBytes() const;

    // Replaces the callback; safe at any time.
    void setErrorCallback(ErrorCallback callback);

private:
    std::unique_ptr<Impl> impl_;
};

#endif  // ORVEX_BATCH_WRITER_H
