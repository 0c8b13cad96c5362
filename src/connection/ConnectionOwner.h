#ifndef ORVEX_CONNECTION_CONNECTION_OWNER_H
#define ORVEX_CONNECTION_CONNECTION_OWNER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "SslConfig.h"
#include "client_types.h"

class SessionConnection;

// What a SessionConnection needs of the session that owns it: the login settings, read at
// every login and reconnect, and two ways of reporting back. The session implements it;
// the connection holds a plain, non-owning pointer that its close() clears.
//
// Lock order, kept by every caller in the library and written for the compiler as
// ACQUIRED_BEFORE/ACQUIRED_AFTER on the mutexes (model/ThreadAnnotations.h):
//   1. a connection's call lock (one call at a time per connection),
//   2. the session mutex, RoutingTable's (registry, leader caches, default connection and
//      endpoint, database),
//   3. the node supplier's mutex.
// A thread holding a later lock never waits for an earlier one. So: no network I/O under
// the session mutex, neither a call on a connection (it takes the call lock) nor a login
// nor a close. A connection the session makes for a node (a redirect, query routing) is
// constructed and logged in without the session mutex and registered under it; when two
// threads race to one node the first registration is kept and the other connection closed,
// after the mutex is let go. Nor is a connection's last reference released under it (the
// destructor of a connection sends closeSession under its own call lock). A connection's
// endpoint, stub and session id are also guarded by a leaf mutex of the connection, held
// only to copy them.
//
// Every member below is called by a connection with its call lock held, from whichever
// thread runs the call; implementations may take the session mutex, never a call lock.
class ConnectionOwner {
public:
    // Copies of the session's settings for one login.
    struct LoginSettings {
        std::string username;
        std::string password;  // never logged, never put into an exception text
        std::string version;   // the configuration entry "version", such as "V_1_0"
        TSProtocolVersion::type protocolVersion = TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V3;
        SslConfig sslConfig;
        // The session's request time-out in milliseconds (0: none), shared live: a change
        // applies to the next exchange of every connection. Null: none.
        std::shared_ptr<const std::atomic<int32_t>> requestTimeoutMs;
        // The session's operation time-out in milliseconds (0: none), shared live: read at
        // the entry of each call, it bounds that whole call. Null: none.
        std::shared_ptr<const std::atomic<int64_t>> operationTimeoutMs;
    };

    virtual ~ConnectionOwner() = default;

    virtual LoginSettings loginSettings() const = 0;

    // `connection` has just logged in again, to connection->getEndPoint(). The session, in
    // this order and under its mutex: forgets the routes through the node the connection
    // left (its registry entries under another endpoint and the leader-cache entries naming
    // them) and through the endpoint it reached (registry entry when redirection is on,
    // leader-cache entries of both models), makes the endpoint its default endpoint and
    // `connection` its default connection, and registers `connection` under the endpoint
    // unless an entry for it exists. Connections dropped from its tables are released only
    // after the mutex is let go.
    virtual void onReconnected(const std::shared_ptr<SessionConnection>& connection) = 0;

    // A non-query statement's reply named `database` as the current one.
    virtual void setDatabase(const std::string& database) = 0;
};

#endif  // ORVEX_CONNECTION_CONNECTION_OWNER_H
