# The synchronous stub, given a reply that names another operation, skips its body and then
# goes on to read the NEXT message as its result: it blocks on a socket or takes another
# call's reply. Make it raise TProtocolException INVALID_DATA once the message is consumed.
include("${CMAKE_CURRENT_LIST_DIR}/stub_patch.cmake")

set(_stub_name_head
  "\n  if \\(fname\\.compare\\(\"([A-Za-z0-9_]+)\"\\) != 0\\) {\n    iprot_->skip\\(::apache::thrift::protocol::T_STRUCT\\);\n    iprot_->readMessageEnd\\(\\);\n    iprot_->getTransport\\(\\)->readEnd\\(\\);\n")
set(_stub_throw
  "throw ::apache::thrift::protocol::TProtocolException(::apache::thrift::protocol::TProtocolException::INVALID_DATA);")
string(REGEX REPLACE "([().*:])" "\\\\\\1" _stub_throw_pattern "${_stub_throw}")

orvex_stub_patch("synchronous stub, reply of another name"
  "${GEN_DIR}/IClientRPCService.cpp"
  "${_stub_name_head}  }\n"
  "\n  if (fname.compare(\"\\1\") != 0) {\n    iprot_->skip(::apache::thrift::protocol::T_STRUCT);\n    iprot_->readMessageEnd();\n    iprot_->getTransport()->readEnd();\n    ${_stub_throw}\n  }\n"
  "${_stub_name_head}    ${_stub_throw_pattern}\n  }\n"
  69)
