#ifndef ORVEX_CAPI_HANDLES_H
#define ORVEX_CAPI_HANDLES_H

// The objects behind the opaque handles of orvex_c.h. Each is allocated by its creator and
// freed by its destroy function only; the C layer never frees a handle on its own.

#include <memory>

#include "BatchWriter.h"
#include "RowRecord.h"
#include "Session.h"
#include "SessionDataSet.h"
#include "TableSession.h"
#include "Tablet.h"

// Not opened by its creators. Destroying the last owner closes the session.
struct CSession_ {
    std::shared_ptr<Session> session;
};

// Opened by its creators (the builder opens it).
struct CTableSession_ {
    std::shared_ptr<TableSession> session;
};

// The tablet by value; insert functions borrow it by reference.
struct CTablet_ {
    explicit CTablet_(Tablet&& t) : tablet(std::move(t)) {}
    Tablet tablet;
};

// A writer and a share of the session it writes through, so that destroying the session
// handle first cannot leave the writer without one. The writer is declared last: it is
// destroyed (closed) before the session share is let go.
struct CBatchWriter_ {
    std::shared_ptr<Session> session;
    std::shared_ptr<TableSession> tableSession;
    std::unique_ptr<BatchWriter> writer;
};

// Sole owner of a query result; `dataSet` is empty only if a caller-side bug made it so.
struct CSessionDataSet_ {
    std::unique_ptr<SessionDataSet> dataSet;
};

// Shares the row with nothing else that could change it: readable after its data set is gone.
struct CRowRecord_ {
    std::shared_ptr<RowRecord> record;
};

#endif  // ORVEX_CAPI_HANDLES_H
