# Both stubs, given a message that is neither a reply nor an exception, skip its body and
# then read the bytes that follow as the result. Make them raise TProtocolException
# INVALID_DATA once the message is consumed; the thread-safe stub does so without
# committing, which marks it unusable as for any other broken exchange.
include("${CMAKE_CURRENT_LIST_DIR}/stub_patch.cmake")

set(_stub_throw
  "throw ::apache::thrift::protocol::TProtocolException(::apache::thrift::protocol::TProtocolException::INVALID_DATA);")
string(REGEX REPLACE "([().*:])" "\\\\\\1" _stub_throw_pattern "${_stub_throw}")

# <indent> is the generated indentation of the if: two blanks in the synchronous stub, six
# inside the thread-safe stub's receive loop.
foreach(_stub_kind sync concurrent)
  if(_stub_kind STREQUAL "sync")
    set(_stub_in "  ")
  else()
    set(_stub_in "      ")
  endif()
  set(_stub_body "${_stub_in}  iprot_->skip(::apache::thrift::protocol::T_STRUCT);\n${_stub_in}  iprot_->readMessageEnd();\n${_stub_in}  iprot_->getTransport()->readEnd();\n")
  string(REGEX REPLACE "([().*:])" "\\\\\\1" _stub_body_pattern "${_stub_body}")
  set(_stub_head "\n${_stub_in}if (mtype != ::apache::thrift::protocol::T_REPLY) {\n")
  string(REGEX REPLACE "([().*:])" "\\\\\\1" _stub_head_pattern "${_stub_head}")
  orvex_stub_patch("${_stub_kind} stub, message neither reply nor exception"
    "${GEN_DIR}/IClientRPCService.cpp"
    "${_stub_head_pattern}${_stub_body_pattern}${_stub_in}}\n"
    "${_stub_head}${_stub_body}${_stub_in}  ${_stub_throw}\n${_stub_in}}\n"
    "${_stub_head_pattern}${_stub_body_pattern}${_stub_in}  ${_stub_throw_pattern}\n${_stub_in}}\n"
    69)
endforeach()
