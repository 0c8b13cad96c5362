# The library's own code, layer by layer, compiled once into objects that make up both
#  - orvex_session (alias orvex::orvex_session): the shared library users link. All of its
#    code, the generated wire layer included, is compiled with hidden visibility, so it
#    exports only what the public headers mark ORVEX_EXPORT (tests/install/exports_test.sh
#    holds it to that). Its users see only the public headers;
#  - orvex_internal: a static archive of the same objects that also exposes src/ (the
#    internal headers), which the tests, benchmarks and examples link instead of widening the
#    exports.
# Nothing is forced into a user's compilation but the C++17 the public headers need: no
# compile options travel with either target.
set(ORVEX_LAYERS model rpc query connection session batch capi)

# OrvexVersion.h, the one public header made at configure time (from the project version);
# it lies beside the generated wire headers' directory and is installed with the others.
set(ORVEX_VERSION_DIR ${PROJECT_BINARY_DIR}/version_include)
configure_file(${PROJECT_SOURCE_DIR}/cmake/OrvexVersion.h.in ${ORVEX_VERSION_DIR}/OrvexVersion.h @ONLY)

set(ORVEX_SOURCES)
foreach(layer ${ORVEX_LAYERS})
  file(GLOB layer_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${layer}/*.cpp)
  list(APPEND ORVEX_SOURCES ${layer_sources})
endforeach()

add_library(orvex_objects OBJECT ${ORVEX_SOURCES})
target_include_directories(orvex_objects PRIVATE
  ${PROJECT_SOURCE_DIR}/src/include
  ${ORVEX_VERSION_DIR}
  ${PROJECT_SOURCE_DIR}/src
  ${ORVEX_GEN_DIR})
target_compile_definitions(orvex_objects PRIVATE ORVEX_BUILDING_LIBRARY)
target_compile_features(orvex_objects PRIVATE cxx_std_17)
target_compile_options(orvex_objects PRIVATE -Wall -Wextra)
# With clang the lock annotations (model/ThreadAnnotations.h) are checked, the lock order
# too (beta), and a breach fails the build; the fuzz build of the test command is a clang
# build.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(orvex_objects PRIVATE -Wthread-safety -Wthread-safety-beta
                                               -Werror=thread-safety -Werror=thread-safety-beta)
endif()
# Log lines name their source by its path in the repository (src/session/Session.cpp), not by
# where the tree was built; debug information keeps the full paths.
target_compile_options(orvex_objects PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
set_target_properties(orvex_objects PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(orvex_objects PRIVATE PkgConfig::THRIFT OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# The wire code has to exist before the library's own code includes it.
add_dependencies(orvex_objects orvex_generated)

add_library(orvex_session SHARED $<TARGET_OBJECTS:orvex_objects> $<TARGET_OBJECTS:orvex_generated>)
add_library(orvex::orvex_session ALIAS orvex_session)
# What hidden visibility cannot hide: weak copies of standard templates over the wire
# layer's enums (cmake/orvex_session.map says why).
if(UNIX AND NOT APPLE)
  target_link_options(orvex_session PRIVATE
    "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/orvex_session.map")
  set_property(TARGET orvex_session APPEND PROPERTY
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/orvex_session.map)
endif()
# The C++ classes inline their fast paths (SessionDataSet.h), so their ABI may change with
# each minor version; the soname says so. The C interface stays compatible across them.
set_target_properties(orvex_session PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
  EXPORT_NAME orvex_session)
target_include_directories(orvex_session PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src/include>
  $<BUILD_INTERFACE:${ORVEX_VERSION_DIR}>)
# The public headers are C++17; a user's compilation gets at least that standard.
target_compile_features(orvex_session PUBLIC cxx_std_17)
# Thrift is private: no public header includes its headers or the generated ones, so users
# of the library need no Thrift development files.
target_link_libraries(orvex_session
  PRIVATE PkgConfig::THRIFT OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# Built only for what links it, so a project that takes this tree in as a subproject builds
# the shared library alone.
add_library(orvex_internal STATIC EXCLUDE_FROM_ALL
  $<TARGET_OBJECTS:orvex_objects> $<TARGET_OBJECTS:orvex_generated>)
target_include_directories(orvex_internal PUBLIC
  ${PROJECT_SOURCE_DIR}/src/include
  ${ORVEX_VERSION_DIR}
  ${PROJECT_SOURCE_DIR}/src
  ${ORVEX_GEN_DIR})
target_compile_features(orvex_internal PUBLIC cxx_std_17)
target_link_libraries(orvex_internal PUBLIC PkgConfig::THRIFT OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
