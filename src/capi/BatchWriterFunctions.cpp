// Batch writers over a tree-model or table-model session handle.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BatchWriter.h"
#include "batch/Failures.h"
#include "capi/Conversions.h"
#include "capi/Frame.h"
#include "capi/Handles.h"
#include "capi/SessionGuard.h"
#include "orvex_c.h"

using namespace orvex::capi;

namespace {

// Options for the short constructors: only the row bound and the delay come from the caller, and
// every other field keeps the BatchWriterOptions default. A refusal is thrown rather than
// returned, so this must run inside newWriter's guarded body. For example, maxRows 0 throws, while
// maxDelayMs 0 passes.
BatchWriterOptions writerOptions(int maxRows, int64_t maxDelayMs) {
    if (maxRows <= 0) throw std::invalid_argument("maxRows must be positive");
    if (maxDelayMs < 0) throw std::invalid_argument("maxDelayMs must not be negative");
    BatchWriterOptions options;
    options.maxRowsPerTablet = static_cast<size_t>(maxRows);
    options.maxDelayMs = maxDelayMs;
    return options;
}

// Shared check for the int64 counts of the C options. Zero or a negative value throws
// invalid_argument naming the field. A positive int64 always fits in size_t, so the cast keeps its
// value.
size_t positiveCount(int64_t value, const char* name) {
    if (value <= 0) throw std::invalid_argument(std::string(name) + " must be positive");
    return static_cast<size_t>(value);
}

// The C options as the writer's; the writer checks the rest of their ranges.
BatchWriterOptions writerOptions(const TsBatchWriterOptions* given) {
    // Filled with the defaults first, so a NULL `given` yields the default options. A non-NULL one
    // replaces every field at once. maxDelayMs, maxWaitMs and closeTimeoutMs pass through here
    // unchecked.
    TsBatchWriterOptions c;
    ts_batch_writer_options_init(&c);
    if (given != nullptr) c = *given;
    BatchWriterOptions options;
    options.maxRowsPerTablet = positiveCount(c.maxRowsPerTablet, "maxRowsPerTablet");
    options.maxBufferedRows = positiveCount(c.maxBufferedRows, "maxBufferedRows");
    options.maxBufferedBytes = positiveCount(c.maxBufferedBytes, "maxBufferedBytes");
    options.maxDelayMs = c.maxDelayMs;
    options.maxWaitMs = c.maxWaitMs;
    options.closeTimeoutMs = c.closeTimeoutMs;
    return options;
}

// Gives `body` the BatchWriter held by the handle, through onHandle, which also gets the text for
// a NULL handle. This is noexcept, so whatever `body` throws has to become a status inside
// onHandle.
template <class Body>
int64_t onWriter(CBatchWriter_* writer, Body&& body) noexcept {
    return onHandle(writer, "batch writer is null",
                    [&](CBatchWriter_& w) { return body(*w.writer); });
}

// A writer over the session that `share` stores into the new handle and returns.
template <class Handle, class Options, class Share>
CBatchWriter_* newWriter(Handle* session, Options&& options, Share&& share) {
    // Cleared first, so after a successful call the caller does not see an error text left by an
    // earlier call.
    clearLastError();
    // A NULL session is reported before the guard, and no handle is allocated.
    if (session == nullptr) {
        fail(kNullHandle, "session is null");
        return nullptr;
    }
    return guardedHandle([&]() -> CBatchWriter_* {
        // Owned by the unique_ptr until release(). If share, options() or the BatchWriter
        // constructor throws, the half-built handle is freed as the exception leaves the lambda.
        auto handle = std::make_unique<CBatchWriter_>();
        // The writer is bound to the session reference stored in the new handle, which is stored
        // before the writer is built on it, rather than to the caller's session handle.
        auto* target = share(*handle, *session);
        // options() runs only here, inside the guard, so a refused option throws within
        // guardedHandle instead of out of newWriter.
        handle->writer = std::make_unique<BatchWriter>(*target, options());
        return handle.release();
    });
}

}  // namespace

// Tree-model writer. Returns nullptr on a NULL session, a refused option or a failed construction.
CBatchWriter_* ts_batch_writer_new(CSession_* session, int maxRows, int64_t maxDelayMs) {
    return newWriter(
        session, [&] { return writerOptions(maxRows, maxDelayMs); },
        [](CBatchWriter_& handle, CSession_& s) {
            handle.session = s.session;
            return handle.session.get();
        });
}

// Same as ts_batch_writer_new, but the handle keeps the table session in tableSession and the
// writer targets that.
CBatchWriter_* ts_batch_writer_new_table(CTableSession_* session, int maxRows, int64_t maxDelayMs) {
    return newWriter(
        session, [&] { return writerOptions(maxRows, maxDelayMs); },
        [](CBatchWriter_& handle, CTableSession_& s) {
            handle.tableSession = s.session;
            return handle.tableSession.get();
        });
}

// A NULL pointer is ignored. writerOptions(given) also starts from this, so a NULL options pointer
// and an initialised but untouched struct give the same writer.
void ts_batch_writer_options_init(TsBatchWriterOptions* options) {
    if (options == nullptr) return;
    const BatchWriterOptions defaults;
    options->maxRowsPerTablet = static_cast<int64_t>(defaults.maxRowsPerTablet);
    options->maxDelayMs = defaults.maxDelayMs;
    options->maxBufferedRows = static_cast<int64_t>(defaults.maxBufferedRows);
    options->maxBufferedBytes = static_cast<int64_t>(defaults.maxBufferedBytes);
    options->maxWaitMs = defaults.maxWaitMs;
    options->closeTimeoutMs = defaults.closeTimeoutMs;
}

// Full C options over a tree-model session; NULL options mean the defaults.
CBatchWriter_* ts_batch_writer_new_with_options(CSession_* session,
                                                const TsBatchWriterOptions* options) {
    return newWriter(
        session, [&] { return writerOptions(options); },
        [](CBatchWriter_& handle, CSession_& s) {
            handle.session = s.session;
            return handle.session.get();
        });
}

// Table-model form of ts_batch_writer_new_with_options.
CBatchWriter_* ts_batch_writer_new_table_with_options(CTableSession_* session,
                                                      const TsBatchWriterOptions* options) {
    return newWriter(
        session, [&] { return writerOptions(options); },
        [](CBatchWriter_& handle, CTableSession_& s) {
            handle.tableSession = s.session;
            return handle.tableSession.get();
        });
}

// Values are copied with AsNull, so a NULL value pointer becomes a null cell rather than an error.
// The copies are freed when the lambda returns, so w.add must be done with the pointers by then.
// Record index 0 stands for the single record of this call.
int64_t ts_batch_writer_add(CBatchWriter_* writer, const char* deviceId, int64_t time, int count,
                            const char** measurements, const int* types, void** values) {
    return onWriter(writer, [&](BatchWriter& w) {
        TypedValueCopies copies;
        const std::string device = toText(deviceId, "deviceId");
        std::vector<std::string> names = toStringVector(measurements, count, "measurements");
        auto typeList = toEnumVector<TSDataType::TSDataType>(types, count, "types");
        std::vector<char*> valueList =
            copies.copy(types, values, count, {0, device, names}, TypedValueCopies::Nulls::AsNull);
        w.add(device, time, names, typeList, valueList);
        return kOk;
    });
}

// Same as ts_batch_writer_add, but with a column category per value; all four arrays are read for
// `count` entries.
int64_t ts_batch_writer_add_row(CBatchWriter_* writer, const char* table, int64_t time, int count,
                                const char** columns, const int* types, const int* categories,
                                void** values) {
    return onWriter(writer, [&](BatchWriter& w) {
        TypedValueCopies copies;
        const std::string name = toText(table, "table");
        std::vector<std::string> names = toStringVector(columns, count, "columns");
        auto typeList = toEnumVector<TSDataType::TSDataType>(types, count, "types");
        auto categoryList = toEnumVector<ColumnCategory>(categories, count, "categories");
        std::vector<char*> valueList =
            copies.copy(types, values, count, {0, name, names}, TypedValueCopies::Nulls::AsNull);
        w.addRow(name, time, names, typeList, categoryList, valueList);
        return kOk;
    });
}

// The writer's flush; any failure it raises becomes the returned status through onWriter.
int64_t ts_batch_writer_flush(CBatchWriter_* writer) {
    return onWriter(writer, [](BatchWriter& w) {
        w.flush();
        return kOk;
    });
}

// A NULL callback removes the writer's callback. Otherwise the C function pointer and `user` are
// captured by value and called once per reported failure.
int64_t ts_batch_writer_set_error_callback(CBatchWriter_* writer,
                                           TsBatchWriterErrorCallback callback, void* user) {
    return onWriter(writer, [&](BatchWriter& w) {
        if (callback == nullptr) {
            w.setErrorCallback(nullptr);
            return kOk;
        }
        w.setErrorCallback([callback, user](const BatchWriteFailure& failure) {
            // The message lives only for the duration of the callback call, so a caller that keeps
            // it must copy it.
            const std::string message = orvex::batch::describe(failure);
            // failure.rows is size_t and is clamped rather than wrapped. With a 64-bit size_t,
            // 2^64-1 rows are reported as INT64_MAX.
            const int64_t rows = failure.rows > static_cast<size_t>(INT64_MAX)
                                     ? INT64_MAX
                                     : static_cast<int64_t>(failure.rows);
            callback(user, message.c_str(), rows);
        });
        return kOk;
    });
}

// Deleting NULL does nothing; the writer goes with its handle.
void ts_batch_writer_destroy(CBatchWriter_* writer) { delete writer; }
