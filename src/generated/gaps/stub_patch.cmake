# Shared by the stub gap modules: replaces every occurrence of one exact piece of generated
# code and fails the build when the generator's output no longer has the expected shape.
include_guard(GLOBAL)

# orvex_stub_patch(<what> <file> <pattern> <replacement> <closed-pattern> <expected>)
# <pattern> matches the generated piece, <closed-pattern> the piece once replaced; both
# must match exactly <expected> times (before, respectively after, the replacement). Output
# already closed by an earlier run is left as it is.
function(orvex_stub_patch what file pattern replacement closed expected)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${what}: generated file ${file} does not exist")
  endif()
  file(READ "${file}" text)
  # Count through a marker: matched code holds ';', which would split a CMake list.
  string(REGEX REPLACE "${pattern}" "@ORVEX_STUB_MATCH@" marked "${text}")
  string(REGEX MATCHALL "@ORVEX_STUB_MATCH@" found "${marked}")
  list(LENGTH found open_count)
  string(REGEX REPLACE "${closed}" "@ORVEX_STUB_MATCH@" marked "${text}")
  string(REGEX MATCHALL "@ORVEX_STUB_MATCH@" found "${marked}")
  list(LENGTH found closed_count)

  if(open_count EQUAL 0 AND closed_count EQUAL expected)
    return()
  endif()
  if(NOT open_count EQUAL expected OR NOT closed_count EQUAL 0)
    message(FATAL_ERROR "${what}: expected ${expected} occurrences of the generated code in "
                        "${file}, found ${open_count} (and ${closed_count} already closed); "
                        "the generator's output has changed shape")
  endif()
  string(REGEX REPLACE "${pattern}" "${replacement}" text "${text}")
  string(REGEX REPLACE "${closed}" "@ORVEX_STUB_MATCH@" marked "${text}")
  string(REGEX MATCHALL "@ORVEX_STUB_MATCH@" found "${marked}")
  list(LENGTH found closed_count)
  if(NOT closed_count EQUAL expected)
    message(FATAL_ERROR "${what}: replacement left ${closed_count} closed occurrences in "
                        "${file} instead of ${expected}")
  endif()
  file(WRITE "${file}" "${text}")
endfunction()
