#ifndef ORVEX_RPC_OVERSIZED_REQUEST_H
#define ORVEX_RPC_OVERSIZED_REQUEST_H

#include <cstdint>
#include <string>

#include <thrift/transport/TTransportException.h>

namespace orvex {

// A request whose frame is larger than a node accepts by default (MAX_FRAME_SIZE) failed on
// its way: it was being sent, or its reply was awaited, when the transport failed. A node
// that refuses a frame over its limit closes the connection, which the client sees as a
// broken pipe or an end of stream; the same request sent again fails again. A node set to
// allow larger frames takes the request, so nothing refuses it before it is sent.
// ThriftFailure gives the library's text of it; the retry loops do not repeat it.
class OversizedRequestFailure : public apache::thrift::transport::TTransportException {
public:
    OversizedRequestFailure(uint64_t requestBytes, const std::string& cause)
        : TTransportException(TTransportException::UNKNOWN, cause), requestBytes_(requestBytes) {}

    // The frame's bytes after its 4-byte header: what a node compares with its limit.
    uint64_t requestBytes() const { return requestBytes_; }

private:
    uint64_t requestBytes_;
};

}  // namespace orvex

#endif  // ORVEX_RPC_OVERSIZED_REQUEST_H
