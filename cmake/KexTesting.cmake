include(GoogleTest)
# kex_add_test(NAME [SUBSYSTEM sub] SOURCES a.cpp b.cpp LIBS kex_pipes ...): one GoogleTest
# executable whose tests CTest discovers one by one. A test belongs to the subsystem its folder
# is named after (tests/pipes: pipes) unless SUBSYSTEM says otherwise, and may include that
# subsystem's private headers; the helpers under tests/ ("support/testenv.h") are on its path.
# Tests run with a private configuration, colour and temporary directory so that they never
# touch the user's files.
function(kex_add_test name)
  cmake_parse_arguments(ARG "" "SUBSYSTEM" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock kex_testmain)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT ARG_SUBSYSTEM)
    kex_folder_subsystem(ARG_SUBSYSTEM)
  endif()
  if(ARG_SUBSYSTEM)
    kex_use_internals(${name} ${ARG_SUBSYSTEM})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "KEX_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data;KEX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
