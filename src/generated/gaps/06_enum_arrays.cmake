# The _k<Enum>Values and _k<Enum>Names arrays are defined in <stem>_types.cpp but declared
# nowhere; EnumArrays.h declares them. Including it from every types header exposes them to
# users and makes the compiler check each definition against its declaration.
file(GLOB gap_headers RELATIVE "${GEN_DIR}" "${GEN_DIR}/*_types.h")
foreach(gap_header ${gap_headers})
  gap_replace(${gap_header} 1
    [=[
#include <functional>
#include <memory>
]=]
    [=[
#include <functional>
#include <memory>

#include "EnumArrays.h"
]=])
endforeach()
