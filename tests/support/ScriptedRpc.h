#ifndef ORVEX_TEST_SCRIPTED_RPC_H
#define ORVEX_TEST_SCRIPTED_RPC_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <thrift/transport/TVirtualTransport.h>

#include "IClientRPCService.h"

namespace orvex {
namespace test {

// In-memory transport under a real framed transport and protocol: what the client writes is
// kept, and reads are served from prepared reply bytes. Running out of prepared bytes ends
// the read like a dropped connection (TTransportException END_OF_FILE) instead of blocking;
// once closed, reads and writes fail with NOT_OPEN like a closed socket.
class ScriptedTransport : public apache::thrift::transport::TVirtualTransport<ScriptedTransport> {
public:
    bool isOpen() const override { return open_; }
    void open() override { open_ = true; }
    void close() override { open_ = false; }

    uint32_t read(uint8_t* buf, uint32_t len);
    void write(const uint8_t* buf, uint32_t len);

    void addReplyBytes(const std::string& bytes) { replies_.append(bytes); }
    const std::string& written() const { return written_; }

private:
    bool open_ = true;
    std::string replies_;
    size_t readPosition_ = 0;
    std::string written_;
};

// A scripted server for one client stub: queue the replies the stub will read, in order,
// then inspect the calls it sent.
class ScriptedRpc {
public:
    ScriptedRpc();

    std::shared_ptr<IClientRPCServiceClient> client() const { return client_; }
    ScriptedTransport& transport() { return *transport_; }

    void replyFetch(const TSFetchResultsResp& resp);
    void replyClose(const TSStatus& status);
    // A Thrift application exception in place of the result.
    void replyException(const std::string& operation, const std::string& message);
    // One frame holding exactly `body` (a message written by hand).
    void replyFrame(const std::string& body);
    // Raw bytes, not framed (for replies cut off inside a frame).
    void replyRaw(const std::string& bytes) { transport_->addReplyBytes(bytes); }

    // Message bodies of the replies the helpers above would queue.
    static std::string fetchReplyBody(const TSFetchResultsResp& resp);
    static std::string frame(const std::string& body);

    // Operation names of the calls sent so far, in order.
    std::vector<std::string> calls() const;
    std::vector<TSFetchResultsReq> fetchRequests() const;
    std::vector<TSCloseOperationReq> closeRequests() const;

    // Convenience replies.
    static TSStatus status(int32_t code, const std::string& message = "");
    static TSFetchResultsResp fetchResp(std::vector<std::string> blocks, bool moreData,
                                        bool hasResultSet = true);

private:
    std::vector<std::string> sentMessages() const;

    std::shared_ptr<ScriptedTransport> transport_;
    std::shared_ptr<IClientRPCServiceClient> client_;
};

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TEST_SCRIPTED_RPC_H
