# Applies to every target of the build, so that the library, the generated code and the
# tests are instrumented alike (a half-instrumented build reports false positives).
if(ORVEX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ORVEX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ORVEX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORVEX_SANITIZE must be empty, 'address' or 'thread', not '${ORVEX_SANITIZE}'")
endif()
# Sanitizer builds check the lock order at every acquisition whatever their build type, as
# debug builds do (model/Mutex.h); release builds do not.
if(NOT ORVEX_SANITIZE STREQUAL "")
  add_compile_definitions(ORVEX_LOCK_RANKS=1)
endif()
