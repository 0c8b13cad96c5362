#include "rpc/ThriftFailure.h"

#include <new>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include "Exceptions.h"

namespace orvex {

void rethrowAsLibraryException(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const apache::thrift::transport::TTransportException& e) {
        throw OrvexConnectionException(e.what());
    } catch (const OrvexException&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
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
