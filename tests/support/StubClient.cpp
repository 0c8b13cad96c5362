#include "StubClient.h"

#include "rpc/ThriftFactory.h"

namespace orvex {
namespace cluster {

StubClient::StubClient(int port, const SslConfig& ssl, int connectTimeoutMs)
    : transport_(newClientTransport("127.0.0.1", port, connectTimeoutMs, ssl)) {
    transport_->open();
    client_ = std::make_shared<IClientRPCServiceClient>(newProtocol(transport_));
}

StubClient::~StubClient() {
    try {
        close();
    } catch (...) {
    }
}

TSOpenSessionResp StubClient::login(const std::string& user, const std::string& password,
                                    std::map<std::string, std::string> configuration) {
    TSOpenSessionReq req;
    req.__set_username(user);
    req.__set_password(password);
    req.__set_zoneId("+00:00");
    req.__set_configuration(std::move(configuration));
    TSOpenSessionResp resp;
    client_->openSession(resp, req);
    if (resp.status.code == 200) {
        sessionId_ = resp.sessionId;
        statementId_ = client_->requestStatementId(sessionId_);
        loggedIn_ = true;
    }
    return resp;
}

void StubClient::logout() {
    if (!loggedIn_) return;
    loggedIn_ = false;
    TSCloseSessionReq req;
    req.__set_sessionId(sessionId_);
    TSStatus status;
    client_->closeSession(status, req);
}

void StubClient::close() {
    if (transport_ && transport_->isOpen()) transport_->close();
}

}  // namespace cluster
}  // namespace orvex
