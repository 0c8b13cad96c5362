#ifndef ORVEX_TEST_CLUSTER_RECORDS_H
#define ORVEX_TEST_CLUSTER_RECORDS_H

// What a test cluster remembers of the calls it served.

#include <any>
#include <cstdint>
#include <string>

namespace orvex {
namespace cluster {

// One served call. `request` holds a copy of the request struct (for example a
// TSInsertTabletReq), the text of setStorageGroup, the path list of deleteTimeseries and
// deleteStorageGroups, or nothing for operations without arguments.
struct RequestRecord {
    std::string op;
    size_t node = 0;
    int64_t connection = 0;  // cluster-wide id of the TCP connection, from 1
    int64_t sessionId = 0;   // the session id the request carried (0 when none)
    std::any request;

    template <class T>
    const T* as() const {
        return std::any_cast<T>(&request);
    }
};

struct Counters {
    int64_t logins = 0;            // successful openSession calls
    int64_t openSessions = 0;      // logged in and neither closed nor disconnected
    int64_t peakOpenSessions = 0;  // the most sessions that were open at one time
    int64_t closedSessions = 0;    // ended by closeSession
    int64_t lostSessions = 0;      // ended because their connection went away
    int64_t openQueries = 0;       // answered with a query id and not yet closed
    int64_t queries = 0;           // query ids handed out
    int64_t fetches = 0;           // fetchResultsV2 calls answered with rows
    int64_t statementIds = 0;      // requestStatementId calls answered
    int64_t connections = 0;       // TCP connections accepted
    int64_t liveConnections = 0;   // TCP connections still open
    int64_t inFlight = 0;          // write-path calls (inserts, deletions, schema changes)
                                   // being served now, scripted delays included
    int64_t peakInFlight = 0;      // the most write-path calls served at one time
};

}  // namespace cluster
}  // namespace orvex

#endif
