# The layering of the library's subsystems (docs/layering.md). KEX_SUBSYSTEMS, in the top-level
# CMakeLists.txt, is the dependency order: each subsystem is one library, and it may link and
# include only subsystems that sit before it.
#
# Headers keep the spelling #include "pipes/kexpipe.h" everywhere. Every header of a subsystem's
# folder is public except *_pvt*.h files and everything under internal/. The public headers are
# linked into ${KEX_INCLUDE_DIR}/<sub>/, the include path that every library target passes on;
# the repository root is on no target's include path. A subsystem's own sources, and the tests,
# benchmarks and fuzz targets that belong to it, also reach its private headers through
# ${KEX_INTERNALS_DIR}/<sub>/<sub>, a link to the whole folder.
#
# scripts/check-layering.py runs in every build before any subsystem is compiled and fails on an
# include or a link that the order does not allow (with the file, the include and what the
# subsystem may use).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KEX_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)
set(KEX_INTERNALS_DIR ${CMAKE_BINARY_DIR}/include-internal)
set(KEX_LAYERING_MANIFEST ${CMAKE_BINARY_DIR}/layering.txt)

# Links the public headers of the folder <sub> into the include tree. The top-level list calls
# it for every subsystem folder before adding it; a new header joins at the next build.
function(kex_stage_headers sub)
  set(src ${PROJECT_SOURCE_DIR}/${sub})
  file(REMOVE_RECURSE ${KEX_INCLUDE_DIR}/${sub})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${src} ${src}/*.h ${src}/*.hpp)
  foreach(header IN LISTS headers)
    if(NOT header MATCHES "(^|/)internal/" AND NOT header MATCHES "_pvt[^/]*$")
      get_filename_component(dir ${KEX_INCLUDE_DIR}/${sub}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${src}/${header} ${KEX_INCLUDE_DIR}/${sub}/${header} SYMBOLIC)
    endif()
  endforeach()
  if(NOT IS_SYMLINK ${KEX_INTERNALS_DIR}/${sub}/${sub})
    file(MAKE_DIRECTORY ${KEX_INTERNALS_DIR}/${sub})
    file(CREATE_LINK ${src} ${KEX_INTERNALS_DIR}/${sub}/${sub} SYMBOLIC)
  endif()
  # Every file of the folder, so that the check runs again when one changes.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${src}/*.h ${src}/*.hpp ${src}/*.c ${src}/*.cpp)
  set_property(GLOBAL APPEND PROPERTY KEX_LAYERING_FILES ${files})
endfunction()

# Declares <target> as the library of subsystem <sub>: it sees the whole folder, passes the
# public include tree on, and is built only after the layering check has passed.
function(kex_subsystem_target sub target)
  target_include_directories(${target} PRIVATE ${KEX_INTERNALS_DIR}/${sub} PUBLIC ${KEX_INCLUDE_DIR})
  add_dependencies(${target} kex_layering)
  set_property(GLOBAL PROPERTY KEX_SUBSYSTEM_TARGET_${sub} ${target})
endfunction()

# A subsystem's static library kex_<name>. DEPENDS names the subsystems it uses (kex_<sub>, and
# kexplat for platform) and any third-party libraries.
function(kex_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(kex_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(kex_${name} PUBLIC ${ARG_DEPENDS})
  kex_subsystem_target(${name} kex_${name})
endfunction()

# Gives <target> (a test, benchmark or fuzz target of subsystem <sub>) the subsystem's private
# headers as well as the public ones.
function(kex_use_internals target sub)
  if(NOT sub IN_LIST KEX_SUBSYSTEMS)
    message(FATAL_ERROR "kex_use_internals(${target} ${sub}): ${sub} is not one of: ${KEX_SUBSYSTEMS}")
  endif()
  target_include_directories(${target} BEFORE PRIVATE ${KEX_INTERNALS_DIR}/${sub})
endfunction()

# The subsystem that code in ${CMAKE_CURRENT_SOURCE_DIR} belongs to by its folder name
# (tests/pipes, bench/engine), or "" when the folder is not named after one.
function(kex_folder_subsystem out)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(folder IN_LIST KEX_SUBSYSTEMS)
    set(${out} ${folder} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# At the end of the configuration: the manifest of what each subsystem links, and the check.
function(_kex_layering_check)
  set(manifest "# Written by cmake/KexLayering.cmake for scripts/check-layering.py\n")
  string(REPLACE ";" " " order "${KEX_SUBSYSTEMS}")
  string(APPEND manifest "order: ${order}\n")
  foreach(sub IN LISTS KEX_SUBSYSTEMS)
    get_property(target GLOBAL PROPERTY KEX_SUBSYSTEM_TARGET_${sub})
    if(target)
      set(_kex_subsystem_of_${target} ${sub})
    endif()
  endforeach()
  foreach(sub IN LISTS KEX_SUBSYSTEMS)
    get_property(target GLOBAL PROPERTY KEX_SUBSYSTEM_TARGET_${sub})
    if(NOT target)
      continue()
    endif()
    set(uses "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${target} ${property})
      foreach(lib IN LISTS libs)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
        if(DEFINED _kex_subsystem_of_${lib} AND NOT _kex_subsystem_of_${lib} IN_LIST uses)
          list(APPEND uses ${_kex_subsystem_of_${lib}})
        endif()
      endforeach()
    endforeach()
    string(REPLACE ";" " " uses "${uses}")
    string(APPEND manifest "${sub}: ${uses}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${KEX_LAYERING_MANIFEST} CONTENT "${manifest}" @ONLY)

  get_property(files GLOBAL PROPERTY KEX_LAYERING_FILES)
  set(script ${PROJECT_SOURCE_DIR}/scripts/check-layering.py)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/layering.ok
    COMMAND ${Python3_EXECUTABLE} ${script} ${PROJECT_SOURCE_DIR} ${KEX_LAYERING_MANIFEST}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/layering.ok
    DEPENDS ${script} ${KEX_LAYERING_MANIFEST} ${files}
    COMMENT "Checking the layering of the subsystems"
    VERBATIM)
  add_custom_target(kex_layering ALL DEPENDS ${CMAKE_BINARY_DIR}/layering.ok)
endfunction()
cmake_language(DEFER CALL _kex_layering_check)
