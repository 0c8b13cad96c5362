# Wire bytes (`byte` fields and the elements of `list<byte>` fields) print as numbers. Thrift's
# to_string streams an int8_t as a character. The numeric printers live inside each
# <stem>_types.cpp with internal linkage, and every printTo of that file looks its printers up
# through them, so printing depends on nothing a user compiles: no forced header, and no
# instantiation of Thrift's templates in a user's program can take their place.
#
# Only a byte directly in a field (byte, list<byte>) is covered. Thrift's own container
# printers look their element printer up at their definition, out of our reach, so an IDL
# that nests a byte any deeper stops the build here instead of printing characters.
file(GLOB gap_idls "${IDL_DIR}/*.thrift")
foreach(gap_idl ${gap_idls})
  get_filename_component(gap_stem "${gap_idl}" NAME_WE)
  idl_text("${gap_idl}" gap_idl_text)

  # Every byte left once the field positions "<id>: [req] byte name" and
  # "<id>: [req] list<byte> name" are taken out is one nested deeper.
  string(REGEX REPLACE
    "[0-9]+[ \t]*:[ \t]*((required|optional)[ \t]+)?(byte|list[ \t]*<[ \t]*byte[ \t]*>)[ \t]+[A-Za-z_]"
    "" gap_rest "${gap_idl_text}")
  if(gap_rest MATCHES "(^|[^A-Za-z0-9_])byte([^A-Za-z0-9_]|$)")
    message(FATAL_ERROR "${gap_stem}.thrift uses byte other than as a byte or list<byte> "
                        "field: 04_byte_print.cmake cannot make that print as a number")
  endif()

  # One printTo per struct, exception and union of the IDL.
  string(REGEX MATCHALL "(^|\n)[ \t]*(struct|exception|union)[ \t]+[A-Za-z_]" gap_structs
         "${gap_idl_text}")
  list(LENGTH gap_structs gap_struct_count)
  if(gap_struct_count EQUAL 0)
    continue()
  endif()

  gap_replace(${gap_stem}_types.cpp 1
    [=[
#include <thrift/TToString.h>
]=]
    [=[
#include <thrift/TToString.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
// Thrift's printers plus exact-match overloads for bytes; a non-template overload wins over
// Thrift's templates for int8_t and std::vector<int8_t> and is not viable for any other type.
namespace orvex_wire_print {
using ::apache::thrift::to_string;

[[maybe_unused]] std::string to_string(const int8_t& value) {
  return std::to_string(static_cast<int>(value));
}

[[maybe_unused]] std::string to_string(const std::vector<int8_t>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) {
      text += ", ";
    }
    text += std::to_string(static_cast<int>(values[i]));
  }
  text += "]";
  return text;
}
}  // namespace orvex_wire_print
}  // namespace
]=])

  gap_replace(${gap_stem}_types.cpp ${gap_struct_count}
    [=[::printTo(std::ostream& out) const {
  using ::apache::thrift::to_string;
]=]
    [=[::printTo(std::ostream& out) const {
  using orvex_wire_print::to_string;
]=])
endforeach()
