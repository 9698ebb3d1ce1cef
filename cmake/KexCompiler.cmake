# Compiler policy for every target of the project, in one place.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -fno-strict-aliasing)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-missing-field-initializers)
endif()
# The library's own code is hidden; libkexsys.so exports only its entry points and
# libkexplat.so marks its interface with KEXPLAT_API.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

if(KEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Helper: a subsystem's static library with the project root on its include path.
function(kex_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(kex_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kex_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kex_${name} PUBLIC ${ARG_DEPENDS})
endfunction()
