# Both stubs, given a message that is neither a reply nor an exception, skip its body and
# then read the bytes that follow as the result. After skipping, they raise
# TProtocolException INVALID_DATA instead; the thread-safe stub does so without committing,
# which marks it unusable as after any other broken exchange.
# Each check occurs once per operation that expects a reply (GAP_CLIENT_OPERATIONS,
# counted from the IDL by close_gaps.cmake).

# Synchronous stub: the check sits at the top level of each receive function.
gap_replace(IClientRPCService.cpp ${GAP_CLIENT_OPERATIONS}
  [=[
  if (mtype != ::apache::thrift::protocol::T_REPLY) {
    iprot_->skip(::apache::thrift::protocol::T_STRUCT);
    iprot_->readMessageEnd();
    iprot_->getTransport()->readEnd();
  }
]=]
  [=[
  if (mtype != ::apache::thrift::protocol::T_REPLY) {
    iprot_->skip(::apache::thrift::protocol::T_STRUCT);
    iprot_->readMessageEnd();
    iprot_->getTransport()->readEnd();
    throw ::apache::thrift::protocol::TProtocolException(::apache::thrift::protocol::TProtocolException::INVALID_DATA);
  }
]=])

# Thread-safe stub: the same check inside the receive loop, once the reply is this call's.
gap_replace(IClientRPCService.cpp ${GAP_CLIENT_OPERATIONS}
  [=[
      if (mtype != ::apache::thrift::protocol::T_REPLY) {
        iprot_->skip(::apache::thrift::protocol::T_STRUCT);
        iprot_->readMessageEnd();
        iprot_->getTransport()->readEnd();
      }
]=]
  [=[
      if (mtype != ::apache::thrift::protocol::T_REPLY) {
        iprot_->skip(::apache::thrift::protocol::T_STRUCT);
        iprot_->readMessageEnd();
        iprot_->getTransport()->readEnd();
        throw ::apache::thrift::protocol::TProtocolException(::apache::thrift::protocol::TProtocolException::INVALID_DATA);
      }
]=])
