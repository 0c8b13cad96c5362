#include "rpc/ThriftFailure.h"

#include <new>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include "Exceptions.h"

namespace orvex {

using apache::thrift::transport::TTransportException;

namespace {

bool isTimeOut(const std::exception& failure) {
    const auto* transport = dynamic_cast<const TTransportException*>(&failure);
    return transport != nullptr && transport->getType() == TTransportException::TIMED_OUT;
}

}  // namespace

std::string transportFailureText(const std::exception& failure) {
    return isTimeOut(failure) ? std::string("timed out: ") + failure.what()
                              : std::string(failure.what());
}

std::string connectionFailureText(const std::exception& failure, const std::string& node) {
    if (node.empty()) {
        return transportFailureText(failure);
    }
    return "The connection to " + node + (isTimeOut(failure) ? " timed out: " : " was lost: ") +
           failure.what();
}

void rethrowAsLibraryException(const std::exception_ptr& failure, const std::string& node) {
    try {
        std::rethrow_exception(failure);
    } catch (const TTransportException& e) {
        throw OrvexConnectionException(connectionFailureText(e, node));
    } catch (const OrvexException&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw OrvexException(e.what());
    }
}

OrvexConnectionException loopFailure(const std::exception_ptr& failure, const std::string& node) {
    try {
        std::rethrow_exception(failure);
    } catch (const TTransportException& e) {
        return OrvexConnectionException(connectionFailureText(e, node));
    } catch (const std::exception& e) {
        return OrvexConnectionException(extractExceptionMessage(e));
    } catch (...) {
        return OrvexConnectionException(extractExceptionMessage(failure));
    }
}

bool leavesStreamUnusable(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const apache::thrift::TApplicationException&) {
        return false;
    } catch (const OrvexException&) {
        return false;
    } catch (...) {
        return true;
    }
}

}  // namespace orvex
