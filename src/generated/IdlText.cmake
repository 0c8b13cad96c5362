# Reading IDL files as text, for the configure step (which generated files to expect) and the
# gap modules (what to patch and how often). Included by CMakeLists.txt and close_gaps.cmake.

# The text of the IDL file <path> with its comments removed, since a comment may mention the
# keywords that are looked for.
function(idl_text path out_var)
  file(READ "${path}" text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "(//|#)[^\n]*" "" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The number of operations of <service> in <text> (an idl_text) that expect a reply, that is
# every operation but the oneway ones: each has one receive function in each generated stub.
# Stops the build when the service is missing, so that a renamed service cannot leave a
# count of zero behind.
function(idl_two_way_operations text service out_var)
  if(NOT text MATCHES "(^|[^A-Za-z0-9_])service[ \t\n]+${service}[^{]*{([^}]*)}")
    message(FATAL_ERROR "IDL: no service ${service}")
  endif()
  set(body "${CMAKE_MATCH_2}")
  # Every '(' left once throws clauses are gone opens the argument list of one operation.
  string(REGEX REPLACE "throws[ \t\n]*\\([^)]*\\)" "" body "${body}")
  string(REGEX MATCHALL "\\(" opened "${body}")
  string(REGEX MATCHALL "(^|[^A-Za-z0-9_])oneway[ \t\n]" oneway "${body}")
  list(LENGTH opened all_count)
  list(LENGTH oneway oneway_count)
  math(EXPR two_way "${all_count} - ${oneway_count}")
  set(${out_var} ${two_way} PARENT_SCOPE)
endfunction()
