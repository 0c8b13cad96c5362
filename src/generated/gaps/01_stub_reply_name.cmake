# The synchronous stub, given a reply that names another operation, skips its body and then
# goes on to read the NEXT message as its result: it blocks on a socket or takes another
# call's reply. After skipping, it raises TProtocolException INVALID_DATA instead.
# The text is the tail of the name check `if (fname.compare("<op>") != 0) {` at the top
# level of each receive function of the synchronous stub; the thread-safe stub's check is
# indented deeper and already raises. One per operation that expects a reply
# (GAP_CLIENT_OPERATIONS, counted from the IDL by close_gaps.cmake).
gap_replace(IClientRPCService.cpp ${GAP_CLIENT_OPERATIONS}
  [=[") != 0) {
    iprot_->skip(::apache::thrift::protocol::T_STRUCT);
    iprot_->readMessageEnd();
    iprot_->getTransport()->readEnd();
  }
]=]
  [=[") != 0) {
    iprot_->skip(::apache::thrift::protocol::T_STRUCT);
    iprot_->readMessageEnd();
    iprot_->getTransport()->readEnd();
    throw ::apache::thrift::protocol::TProtocolException(::apache::thrift::protocol::TProtocolException::INVALID_DATA);
  }
]=])
