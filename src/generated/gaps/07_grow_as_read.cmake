# A generated reader sizes a list to the count the peer announced before reading one element,
# and fills a map without asking what its entries will cost. A short reply announcing huge
# counts, nested, would make the reader allocate many times its size. Here every list reader
# reserves what the protocol grants for the announced count and appends each element as it
# reads it, and every map reader first has the protocol grant its entries' nodes:
#   - orvex::reservableElements (the library's protocol layer) decides: the bounded protocol
#     charges count * element size against the memory its message may cost and refuses a
#     message that would exceed it; any other protocol gets a small reservation, and the
#     list grows as its elements arrive;
#   - the helpers are injected into each generated source with internal linkage.
# Every list and map reader must have exactly the shape matched here, and no generated reader
# may read a set (none is patched), so a generator whose output changed shape stops the build.

set(gap07_helpers [=[

#include <cstddef>
#include <cstdint>

namespace orvex {
// Defined by the library's protocol layer: how many of `announced` elements of
// `elementBytes` each a reader may reserve in advance.
uint32_t reservableElements(::apache::thrift::protocol::TProtocol* protocol, uint32_t announced,
                            size_t elementBytes);
}  // namespace orvex

namespace {
namespace orvex_wire_reserve {

template <typename Vector>
[[maybe_unused]] uint32_t elements(::apache::thrift::protocol::TProtocol* iprot, const Vector&,
                                   uint32_t announced) {
  return ::orvex::reservableElements(iprot, announced, sizeof(typename Vector::value_type));
}

// A tree node holds its entry, a colour and three links.
template <typename Map>
[[maybe_unused]] void nodes(::apache::thrift::protocol::TProtocol* iprot, const Map&,
                            uint32_t announced) {
  (void)::orvex::reservableElements(iprot, announced,
                                    sizeof(typename Map::value_type) + 4 * sizeof(void*));
}

}  // namespace orvex_wire_reserve
}  // namespace
]=])

# Occurrences of the literal <needle> in <text>.
function(gap07_count text needle out_var)
  string(REPLACE "${needle}" "" rest "${text}")
  string(LENGTH "${text}" total)
  string(LENGTH "${rest}" left)
  string(LENGTH "${needle}" one)
  math(EXPR found "(${total} - ${left}) / ${one}")
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

# this->x.resize(_sizeN);
# uint32_t _iN;
# for (_iN = 0; _iN < _sizeN; ++_iN)
# {
set(gap07_list_loop
  "\n( *)(this->[^\n]*)\\.resize\\((_size[0-9]+)\\);\n( *uint32_t _i[0-9]+;\n *for \\(_i[0-9]+ = 0; _i[0-9]+ < _size[0-9]+; \\+\\+_i[0-9]+\\)\n *\\{\n)")
set(gap07_list_grow
  "\n\\1\\2.reserve(orvex_wire_reserve::elements(iprot, \\2, \\3));\n\\4\\1  \\2.emplace_back();\n")

# this->x.clear();
# uint32_t _sizeN;
# ::apache::thrift::protocol::TType _ktypeN;
# ::apache::thrift::protocol::TType _vtypeN;
# xfer += iprot->readMapBegin(_ktypeN, _vtypeN, _sizeN);
set(gap07_map_begin
  "\n( *)(this->[^\n]*)\\.clear\\(\\);\n( *uint32_t _size[0-9]+;\n *::apache::thrift::protocol::TType _ktype[0-9]+;\n *::apache::thrift::protocol::TType _vtype[0-9]+;\n *xfer \\+= iprot->readMapBegin\\(_ktype[0-9]+, _vtype[0-9]+, (_size[0-9]+)\\);\n)")
set(gap07_map_charge "\n\\1\\2.clear();\n\\3\\1orvex_wire_reserve::nodes(iprot, \\2, \\4);\n")

file(GLOB gap07_sources RELATIVE "${GEN_DIR}" "${GEN_DIR}/*.cpp")
foreach(gap07_source ${gap07_sources})
  file(READ "${GEN_DIR}/${gap07_source}" gap07_text)
  gap07_count("${gap07_text}" "iprot->readSetBegin(" gap07_sets)
  if(NOT gap07_sets EQUAL 0)
    message(FATAL_ERROR "generator output changed: ${gap07_source} reads a set, which "
                        "07_grow_as_read.cmake does not bound")
  endif()
  gap07_count("${gap07_text}" "iprot->readListBegin(" gap07_lists)
  gap07_count("${gap07_text}" ".resize(_size" gap07_resizes)
  gap07_count("${gap07_text}" "iprot->readMapBegin(" gap07_maps)
  if(NOT gap07_lists EQUAL gap07_resizes)
    message(FATAL_ERROR "generator output changed: ${gap07_source} reads ${gap07_lists} "
                        "lists but sizes ${gap07_resizes} in advance")
  endif()
  if(gap07_lists EQUAL 0 AND gap07_maps EQUAL 0)
    continue()
  endif()

  # Mark each match first, so that the count of marks proves every reader had the expected
  # shape before anything is rewritten.
  string(REGEX REPLACE "${gap07_list_loop}" "\n@ORVEX_LIST_LOOP@" gap07_marked "${gap07_text}")
  gap07_count("${gap07_marked}" "@ORVEX_LIST_LOOP@" gap07_list_matches)
  string(REGEX REPLACE "${gap07_map_begin}" "\n@ORVEX_MAP_BEGIN@" gap07_marked "${gap07_text}")
  gap07_count("${gap07_marked}" "@ORVEX_MAP_BEGIN@" gap07_map_matches)
  if(NOT gap07_list_matches EQUAL gap07_lists OR NOT gap07_map_matches EQUAL gap07_maps)
    message(FATAL_ERROR "generator output changed: of the ${gap07_lists} list and ${gap07_maps} "
                        "map readers in ${gap07_source}, ${gap07_list_matches} and "
                        "${gap07_map_matches} have the shape 07_grow_as_read.cmake rewrites")
  endif()
  string(REGEX REPLACE "${gap07_list_loop}" "${gap07_list_grow}" gap07_text "${gap07_text}")
  string(REGEX REPLACE "${gap07_map_begin}" "${gap07_map_charge}" gap07_text "${gap07_text}")
  file(WRITE "${GEN_DIR}/${gap07_source}" "${gap07_text}")

  # The helpers follow the file's own header, the first thing every generated source includes.
  string(REGEX REPLACE "\\.cpp$" ".h" gap07_header "${gap07_source}")
  gap_replace(${gap07_source} 1 "#include \"${gap07_header}\"\n"
    "#include \"${gap07_header}\"\n${gap07_helpers}")
endforeach()
