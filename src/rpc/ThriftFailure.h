#ifndef ORVEX_RPC_THRIFT_FAILURE_H
#define ORVEX_RPC_THRIFT_FAILURE_H

#include <exception>

namespace orvex {

// Raises a failure caught around a Thrift exchange the way the library reports it: a
// transport failure (TTransportException) as OrvexConnectionException with the same text,
// any OrvexException unchanged, any other standard exception (Thrift's protocol and
// application exceptions among them) as OrvexException with its text. Anything else is
// raised again as it is.
[[noreturn]] void rethrowAsLibraryException(const std::exception_ptr& failure);

}  // namespace orvex

#endif  // ORVEX_RPC_THRIFT_FAILURE_H
