# An enumeration field holds any 32-bit number read from the wire. Without a fixed underlying
# type a value outside the named range is undefined behaviour, so every generated enum gets
# int32_t. Each IDL enum yields one "enum type {" in its <stem>_types.h.
file(GLOB gap_idls "${IDL_DIR}/*.thrift")
foreach(gap_idl ${gap_idls})
  get_filename_component(gap_stem "${gap_idl}" NAME_WE)
  idl_text("${gap_idl}" gap_idl_text)
  string(REGEX MATCHALL "(^|\n)[ \t]*enum[ \t]+[A-Za-z_][A-Za-z0-9_]*" gap_enums "${gap_idl_text}")
  list(LENGTH gap_enums gap_enum_count)
  if(gap_enum_count GREATER 0)
    gap_replace(${gap_stem}_types.h ${gap_enum_count}
      [=[
  enum type {
]=]
      [=[
  enum type : int32_t {
]=])
  endif()
endforeach()
