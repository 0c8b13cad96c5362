# Patches thrift's output where it departs from the behaviour the library needs.
#   cmake -DGEN_DIR=<generated files> [-DIDL_DIR=<IDL files>] [-DEXPECTED=a.h|a.cpp|...] -P close_gaps.cmake
# IDL_DIR is needed when the client service was generated.
# Includes every gaps/*.cmake in sorted order. A module edits files only through gap_replace,
# which insists on finding its text exactly as often as expected, so that a generator whose
# output changed shape stops the build instead of being patched wrongly.

cmake_minimum_required(VERSION 3.18)

if(NOT GEN_DIR OR NOT IS_DIRECTORY "${GEN_DIR}")
  message(FATAL_ERROR "close_gaps.cmake: GEN_DIR '${GEN_DIR}' is not a directory")
endif()

if(DEFINED EXPECTED)
  string(REPLACE "|" ";" expected_files "${EXPECTED}")
  list(SORT expected_files)
  file(GLOB emitted_files RELATIVE "${GEN_DIR}" "${GEN_DIR}/*")
  list(SORT emitted_files)
  if(NOT expected_files STREQUAL emitted_files)
    message(FATAL_ERROR "generator output changed: thrift emitted '${emitted_files}', "
                        "the build expects '${expected_files}'")
  endif()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/IdlText.cmake")

# The client service's operations that expect a reply, counted once from its IDL: the stub
# gaps patch each of their receive functions, and an operation added to the IDL must not
# need an edit of a gap module.
if(EXISTS "${GEN_DIR}/IClientRPCService.cpp")
  if(NOT IDL_DIR)
    message(FATAL_ERROR "close_gaps.cmake: IDL_DIR is needed to patch IClientRPCService.cpp")
  endif()
  idl_text("${IDL_DIR}/client.thrift" gap_client_idl)
  idl_two_way_operations("${gap_client_idl}" IClientRPCService GAP_CLIENT_OPERATIONS)
endif()

# True when the generated file <name> exists (modules for optional IDLs test it first).
function(gap_has_file name out_var)
  if(EXISTS "${GEN_DIR}/${name}")
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Replaces every occurrence of <old> by <new> in the generated file <name>, after checking
# that <old> occurs exactly <count> times. Pass the texts as bracket arguments ([=[...]=])
# so that they are taken byte for byte.
function(gap_replace name count old new)
  set(path "${GEN_DIR}/${name}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "generator output changed: ${name} is missing")
  endif()
  if(old STREQUAL "")
    message(FATAL_ERROR "gap_replace: empty text to replace in ${name}")
  endif()
  file(READ "${path}" text)
  string(REPLACE "${old}" "" without "${text}")
  string(LENGTH "${text}" total)
  string(LENGTH "${without}" rest)
  string(LENGTH "${old}" one)
  math(EXPR found "(${total} - ${rest}) / ${one}")
  if(NOT found EQUAL count)
    message(FATAL_ERROR "generator output changed: ${name} holds ${found} times, "
                        "not ${count}, the text:\n${old}")
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
  file(WRITE "${path}" "${text}")
endfunction()

file(GLOB gap_modules "${CMAKE_CURRENT_LIST_DIR}/gaps/*.cmake")
list(SORT gap_modules)
foreach(gap_module ${gap_modules})
  include("${gap_module}")
endforeach()
