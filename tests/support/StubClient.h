#ifndef ORVEX_TEST_STUB_CLIENT_H
#define ORVEX_TEST_STUB_CLIENT_H

// A bare client of the RPC service for tests of the test server itself and for tests that
// need a hand-made request: the generated stub over a transport from ThriftFactory.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IClientRPCService.h"
#include "SslConfig.h"

namespace orvex {
namespace cluster {

// Rows of a query read through the stub, every cell as text ("null" for a null cell); the
// first cell of a row is its time unless the server said to ignore timestamps.
struct StubQueryResult {
    TSStatus status;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    int batches = 0;  // the execute reply and every fetch that carried rows
    int blocks = 0;   // TsBlocks received, empty ones included
    int emptyBlocks = 0;
};

class StubClient {
public:
    // Connects to 127.0.0.1:`port`; throws Thrift's transport exception when it cannot.
    explicit StubClient(int port, const SslConfig& ssl = SslConfig(), int connectTimeoutMs = 3000);
    ~StubClient();  // closes the transport (without closeSession)

    // openSession, then requestStatementId when the login succeeded; returns the reply.
    TSOpenSessionResp login(const std::string& user = "vane", const std::string& password = "vane",
                            std::map<std::string, std::string> configuration = {
                                {"version", "V_1_0"}});
    void logout();  // closeSession when logged in

    // executeQueryStatementV2, then fetchResultsV2 with `fetchSize` while the server has
    // more, decoding every block; closes the query with closeOperation at the end.
    StubQueryResult query(const std::string& sql, int fetchSize = 1000);
    // executeUpdateStatementV2; returns the reply.
    TSExecuteStatementResp execute(const std::string& sql);
    void close();

    IClientRPCServiceClient& stub() { return *client_; }
    std::shared_ptr<IClientRPCServiceClient> sharedStub() { return client_; }
    int64_t sessionId() const { return sessionId_; }
    int64_t statementId() const { return statementId_; }

private:
    std::shared_ptr<apache::thrift::transport::TTransport> transport_;
    std::shared_ptr<IClientRPCServiceClient> client_;
    int64_t sessionId_ = 0;
    int64_t statementId_ = 0;
    bool loggedIn_ = false;
};

}  // namespace cluster
}  // namespace orvex

#endif
