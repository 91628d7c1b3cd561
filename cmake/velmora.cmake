# velmora_library(<folder> [RECURSE] [SINGLE_THREADED] [DEPS targets...] [TEST_DEPS targets...])
#
# One static library per folder, named velmora_<folder>, built from every
# .cpp of the folder except *_test.cpp; the tests of the folder form one
# GoogleTest binary velmora_<folder>_test. Sources are globbed so that
# adding a file needs no edit here. RECURSE takes the sub-folders too, for a
# library that groups its files by concern. SINGLE_THREADED marks a folder
# whose code and tests start no thread (its callers serialise the calls):
# the ThreadSanitizer build, which can only find races between threads,
# leaves its tests out; the other builds run them.
function(velmora_library folder)
  cmake_parse_arguments(V "RECURSE;SINGLE_THREADED" "" "DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "/" "_" name ${folder})
  if(V_RECURSE)
    set(glob GLOB_RECURSE)
  else()
    set(glob GLOB)
  endif()
  file(${glob} sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  file(${glob} tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)

  if(sources)
    add_library(velmora_${name} STATIC ${sources})
    target_include_directories(velmora_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(velmora_${name} PUBLIC ${V_DEPS} Threads::Threads)
  else()
    # A folder with headers only (or none yet).
    add_library(velmora_${name} INTERFACE)
    target_include_directories(velmora_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(velmora_${name} INTERFACE ${V_DEPS} Threads::Threads)
  endif()

  if(tests AND V_SINGLE_THREADED AND VELMORA_TSAN)
    set(tests "")
  endif()
  if(tests)
    add_executable(velmora_${name}_test ${tests})
    target_link_libraries(velmora_${name}_test PRIVATE velmora_${name} ${V_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(velmora_${name}_test
                         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 600)
  endif()
endfunction()
