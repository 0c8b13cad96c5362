#include "rpc/ResettingFramedTransport.h"

namespace orvex {

uint32_t ResettingFramedTransport::readEnd() {
    uint32_t bytesRead = TFramedTransport::readEnd();
    resetConsumedMessageSize();
    return bytesRead;
}

std::shared_ptr<apache::thrift::transport::TTransport>
ResettingFramedTransportFactory::getTransport(
    std::shared_ptr<apache::thrift::transport::TTransport> inner) {
    return std::make_shared<ResettingFramedTransport>(std::move(inner));
}

}  // namespace orvex
