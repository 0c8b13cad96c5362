#ifndef ORVEX_CONNECTION_THRIFT_CONNECTION_H
#define ORVEX_CONNECTION_THRIFT_CONNECTION_H

#include <cstdint>
#include <memory>
#include <string>

#include "SessionDataSet.h"
#include "SslConfig.h"
#include "common_types.h"
#include "rpc/CallDeadline.h"

namespace apache {
namespace thrift {
namespace transport {
class TSSLSocketFactory;
class TTransport;
}  // namespace transport
}  // namespace thrift
}  // namespace apache

class IClientRPCServiceClient;
namespace orvex {
class ExchangeDeadline;
struct FetchBudget;
class SocketCut;
}  // namespace orvex

// A minimal logged-in server session over one transport, used by NodesSupplier to ask a
// node for the cluster's nodes. Each operation is one RPC: no retry, no reconnect, no
// protocol-version check, no time-zone call.
//
// Time: the login ends within kLoginTimeouts connect time-outs of its start, however slowly
// the node sends (the same login deadline as a session connection's); every later exchange
// (a data set's fetches included) within the connect time-out. A call deadline given with
// setCallDeadline bounds all of these further, so that a whole refresh of the supplier has
// one bound. A node that accepts and never answers, or trickles, thus never blocks its
// caller (the supplier's refresh thread, and through its join a closing session) for long.
//
// Thread-safety: not safe for concurrent use; one thread at a time.
class ThriftConnection {
public:
    // Stores the arguments; connects to nothing. `bufferSize` and `maxFrameSize` are
    // accepted and ignored: the transports are sized by the library (rpc/ThriftFactory.h);
    // `connectTimeoutMs` is also the I/O timeout and the timeout of the data sets this
    // connection creates.
    ThriftConnection(const TEndPoint& endPoint, int32_t bufferSize, int32_t maxFrameSize,
                     int32_t connectTimeoutMs, int32_t fetchSize);
    // Releases the transport without ending the server session; call close() for that.
    // Stops watching its socket (setSocketCut).
    ~ThriftConnection();
    ThriftConnection(const ThriftConnection&) = delete;
    ThriftConnection& operator=(const ThriftConnection&) = delete;

    // Opens the transport (TLS when sslConfig.useSSL) and logs in. An empty `zoneId` keeps
    // the zone id of an earlier init, or else takes the local UTC offset at the epoch.
    // Throws std::invalid_argument for unusable TLS settings, OrvexConnectionException when
    // the node cannot be reached ("Cannot connect to host:port: ...") or its login was lost
    // or timed out ("Login at host:port failed: ..."), a plain OrvexException when the login
    // fails otherwise (loginRefused() tells a refusal by the node's status); after a failed
    // login the transport is closed. The password never appears in what it raises.
    void init(const std::string& username, const std::string& password, bool enableRPCCompression,
              const SslConfig& sslConfig, const std::string& zoneId, const std::string& version);

    // Whether the last init() failed because the node answered and refused the login with
    // a failing status (a wrong user or password): asking another node would meet the same.
    bool loginRefused() const { return loginRefused_; }

    // The socket of every later login, and of the exchanges after it, is watched by `cut`
    // (see SocketCut.h) until close() or destruction, so that another thread can cut them
    // short.
    void setSocketCut(std::shared_ptr<orvex::SocketCut> cut);

    // Runs one query. REQUIRES: init() succeeded. A transport failure and a failed status
    // both raise OrvexConnectionException; other failures OrvexException. The data set
    // shares this connection's client and must be used on the same thread.
    // With `maxFetches` >= 0 the data set fetches at most that many further batches: the
    // next fetch is not sent, the result ends there as if the server had no more data, and
    // fetchLimitReached() turns true until the next query.
    std::unique_ptr<SessionDataSet> executeQueryStatement(const std::string& sql,
                                                          int64_t timeoutMs = -1,
                                                          int32_t maxFetches = -1);
    // True when the data set of the last query was ended by its fetch limit.
    bool fetchLimitReached() const;

    // Ends the server session, then closes the transport. A failure of either raises
    // (OrvexConnectionException for a transport failure); a failed closeSession leaves the
    // transport as it is.
    void close();

    const TEndPoint& getEndPoint() const { return endPoint_; }

    // The deadline of what follows (the supplier's refresh); unbounded: none. Applies to the
    // next login and exchange, also those of the data sets made already.
    void setCallDeadline(const orvex::CallDeadline& call);

private:
    void initZoneId();

    const TEndPoint endPoint_;
    const int32_t connectTimeoutMs_;
    const int32_t fetchSize_;
    // Made at the first TLS login and reused by later ones.
    std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> socketFactory_;
    std::shared_ptr<apache::thrift::transport::TTransport> transport_;
    // Bounds transport_'s exchanges; replaced with it at every init.
    std::shared_ptr<orvex::ExchangeDeadline> deadline_;
    orvex::CallDeadline call_;
    // Shared with the data sets this connection creates, which fetch through it.
    std::shared_ptr<IClientRPCServiceClient> client_;
    // The fetch cap of the last query's data set, shared with it.
    std::shared_ptr<orvex::FetchBudget> fetchBudget_;
    int64_t sessionId_ = 0;
    int64_t statementId_ = 0;
    std::string zoneId_;
    const int32_t timeFactor_ = 0;
    bool loginRefused_ = false;
    std::shared_ptr<orvex::SocketCut> cut_;
};

#endif  // ORVEX_CONNECTION_THRIFT_CONNECTION_H
