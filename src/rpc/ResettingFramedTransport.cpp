#include "rpc/ResettingFramedTransport.h"

#include <string>

#include <thrift/protocol/TProtocolException.h>

namespace orvex {

using apache::thrift::protocol::TProtocolException;

ResettingFramedTransport::ResettingFramedTransport(
    std::shared_ptr<apache::thrift::transport::TTransport> inner, FrameUse use)
    : TFramedTransport(std::move(inner)), use_(use) {}

uint32_t ResettingFramedTransport::readEnd() {
    const uint32_t unread = use_ == FrameUse::CLIENT ? bytesLeftInFrame() : 0;
    if (unread != 0) {
        rBase_ = rBound_;
    }
    frameInUse_ = false;
    uint32_t bytesRead = TFramedTransport::readEnd();
    resetConsumedMessageSize();
    if (unread != 0) {
        throw TProtocolException(
            TProtocolException::INVALID_DATA,
            "the reply frame holds " + std::to_string(unread) + " more bytes after the reply");
    }
    return bytesRead;
}

bool ResettingFramedTransport::readFrame() {
    if (frameInUse_ && use_ == FrameUse::CLIENT) {
        throw TProtocolException(TProtocolException::INVALID_DATA,
                                 "the reply runs on past the end of its frame");
    }
    const bool read = TFramedTransport::readFrame();
    frameInUse_ = read;
    return read;
}

std::shared_ptr<apache::thrift::transport::TTransport>
ResettingFramedTransportFactory::getTransport(
    std::shared_ptr<apache::thrift::transport::TTransport> inner) {
    return std::make_shared<ResettingFramedTransport>(std::move(inner),
                                                      ResettingFramedTransport::FrameUse::SERVER);
}

}  // namespace orvex
