#ifndef ORVEX_TEST_STUB_CLIENT_H
#define ORVEX_TEST_STUB_CLIENT_H

// A bare client of the RPC service for tests of the test server itself and for tests that
// need a hand-made request: the generated stub over a transport from ThriftFactory.

#include <map>
#include <memory>
#include <string>

#include "IClientRPCService.h"
#include "SslConfig.h"

namespace orvex {
namespace cluster {

class StubClient {
public:
    // Connects to 127.0.0.1:`port`; throws Thrift's transport exception when it cannot.
    explicit StubClient(int port, const SslConfig& ssl = SslConfig(), int connectTimeoutMs = 3000);
    ~StubClient();  // closes the transport (without closeSession)

    // openSession, then requestStatementId when the login succeeded; returns the reply.
    TSOpenSessionResp login(const std::string& user = "vane", const std::string& password = "vane",
                            std::map<std::string, std::string> configuration = {{"version", "V_1_0"}});
    void logout();  // closeSession when logged in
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
