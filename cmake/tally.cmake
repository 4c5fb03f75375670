# tally_module(<name> SOURCES ... [DEPS ...] [TESTS ...])
# One library target per module; its unit tests (the *_test.cc beside the code) form one
# GoogleTest executable <name>_test whose cases ctest runs one by one, from the tree's own test
# main (base/test_main.cc), which starts them without the variables of an installed Tally.
function(tally_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  if(M_TESTS)
    add_executable(${name}_test ${M_TESTS})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} tally_test_main GTest::gmock)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endif()
endfunction()

# tally_build_version(<target>): the target's sources know the build's version, the project's
# (project() in the top CMakeLists.txt), as TALLY_BUILD_VERSION; every program's --version
# prints it.
function(tally_build_version target)
  target_compile_definitions(${target} PRIVATE TALLY_BUILD_VERSION="${PROJECT_VERSION}")
endfunction()
