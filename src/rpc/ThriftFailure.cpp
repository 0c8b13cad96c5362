#include "rpc/ThriftFailure.h"

#include <new>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include "Exceptions.h"

namespace orvex {

void rethrowAsLibraryException(const std::exception_ptr& failure, FailureRule rule) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const OrvexConnectionException& e) {
        if (rule == FailureRule::AsOrvexException) throw OrvexException(e.what());
        throw;
    } catch (const apache::thrift::transport::TTransportException& e) {
        if (rule == FailureRule::AsOrvexException) throw OrvexException(e.what());
        throw OrvexConnectionException(e.what());
    } catch (const OrvexException& e) {
        if (rule == FailureRule::AsOrvexException) throw OrvexException(e.what());
        if (rule == FailureRule::AsConnectionException) throw OrvexConnectionException(e.what());
        throw;
    } catch (const std::exception& e) {
        if (rule == FailureRule::AsConnectionException) throw OrvexConnectionException(e.what());
        throw OrvexException(e.what());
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
