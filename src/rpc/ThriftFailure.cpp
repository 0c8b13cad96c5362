/*
 * Turns failures caught around Thrift exchanges into the library's exceptions, texts and retry
 * decisions. Each function rethrows the captured std::exception_ptr inside a try block, and the
 * first catch clause whose type matches chooses the branch, so clause order decides which kind
 * wins when an exception could match several. rethrowAsLibraryException and loopFailure both word
 * transport failures through connectionFailureText. A node's failure therefore reads the same
 * whether it is raised or ends a retry loop.
 */
#include "rpc/ThriftFailure.h"

#include <new>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include "Exceptions.h"
#include "model/LoginTimedOut.h"
#include "rpc/OversizedRequest.h"
#include "rpc/ThriftFactory.h"

namespace orvex {

using apache::thrift::transport::TTransportException;

namespace {

// Only a TTransportException of type TIMED_OUT counts; other transport types and any other
// exception give false, whatever their text says.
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
    // Checked before the node test, so an oversized request keeps its own explanation even without
    // a node, which it then calls "the node".
    if (const auto* oversized = dynamic_cast<const OversizedRequestFailure*>(&failure)) {
        return "The request of " + std::to_string(oversized->requestBytes()) + " bytes to " +
               (node.empty() ? std::string("the node") : node) +
               " failed, most likely refused as too large: a node refuses frames over its "
               "limit (" + std::to_string(MAX_FRAME_SIZE) +
               " bytes unless the node is set to allow more) and closes the connection. Send "
               "less per call: fewer rows per tablet or fewer records per batch. (" +
               failure.what() + ")";
    }
    if (node.empty()) {
        return transportFailureText(failure);
    }
    return "The connection to " + node + (isTimeOut(failure) ? " timed out: " : " was lost: ") +
           failure.what();
}

void rethrowAsLibraryException(const std::exception_ptr& failure, const std::string& node,
                               FailureRule rule) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const LoginTimedOutException& e) {
        if (rule == FailureRule::AsOrvexException) throw OpeningTimedOutException(e.what());
        throw;
    } catch (const OrvexConnectionException& e) {
        if (rule == FailureRule::AsOrvexException) throw OrvexException(e.what());
        throw;
    } catch (const TTransportException& e) {
        const std::string text = connectionFailureText(e, node);
        if (rule == FailureRule::AsOrvexException) throw OrvexException(text);
        throw OrvexConnectionException(text);
    } catch (const OrvexException& e) {
        if (rule == FailureRule::AsOrvexException) throw OrvexException(e.what());
        if (rule == FailureRule::AsConnectionException) throw OrvexConnectionException(e.what());
        throw;
    } catch (const std::exception& e) {
        if (rule == FailureRule::AsConnectionException) throw OrvexConnectionException(e.what());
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

bool endsRetries(const std::exception_ptr& failure) {
    // An empty pointer means no failure, and it must not reach std::rethrow_exception.
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const OversizedRequestFailure&) {
        return true;
    } catch (...) {
        return false;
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
