# velmora_library(<folder> [RECURSE] [SINGLE_THREADED] [DEPS targets...] [TEST_DEPS targets...])
#
# One static library per folder, named velmora_<folder>, built from every
# .cpp of the folder except *_test.cpp; the tests of the folder form one
# GoogleTest binary velmora_<folder>_test. Sources are globbed so that
# adding a file needs no edit here. RECURSE takes the sub-folders too, for a
# library that groups its files by concern. SINGLE_THREADED marks a folder
# whose tests start no thread, the same as naming its test binary below.

# The ASan + UBSan build links its programs at a fixed address: their
# sanitizer tables hold about a million pointers, which a position-independent
# program relocates at every start (a third of the 0.9 CPU-s each of the
# ~1,300 test processes spends before its test runs). What the sanitizers
# find does not depend on where the program is loaded.
if(VELMORA_SANITIZE)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()

# Test binaries the ThreadSanitizer build leaves out. It can only find races
# between threads of one process, so a binary that starts none can show it
# nothing; the plain and ASan builds still run every one of them. A binary
# belongs here only when a run of it starts no thread (checked by counting
# the thread clones of a whole run with strace -f); the code they test that
# others call from several threads is tested under ThreadSanitizer there.
set(VELMORA_TSAN_SKIPPED_TESTS
  # FatState is a plain data structure; core's engine serialises access to it.
  velmora_fat_test
  # Record encodings, URL queries, the key derivation and the client's checks
  # of its address and time limit, all on the test's own thread (the client
  # against the fake vendor service is tested in tests/vendor, which stays).
  velmora_cloud_test
  # Token lifetimes and cache, refresh answers, error texts and encodings;
  # the OAuth stores' tests drive the sessions from several threads and stay.
  velmora_backends_oauth_test
  # The embedded page files' table and hashes (the loopback host's own
  # threads are tested in tests/webview, which stays).
  velmora_platform_webview_test
  # The drive's diagnostic lines and error texts (the drive host's threads
  # are tested through real mounts in tests/mount, which stays).
  velmora_mount_test
  # Drive folders, mount table parsing, file times, directory buffers and
  # status texts (the host over real mounts is tested in tests/fuse_host).
  velmora_platform_winfsp_test)

# Start order of the test passes. CTest starts tests in descending COST and
# learns each test's time only from an earlier run, which a clean clone has
# none of: it would start them in the order they are declared, which puts the
# mounting tests (they hold the lock fuse_connections, so they run one at a
# time) and the end-to-end scenarios (a minute or more each) last, running
# on alone while the other cores idle. Tests that hold the lock start first
# (the longest of them before the rest), then the long scenarios; a later run
# in the same build orders by the recorded times instead.
set(VELMORA_COST_MOUNTING 300)
set(VELMORA_COST_LONG_MOUNTING 400)
set(VELMORA_COST_LONG 100)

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

  if(tests AND VELMORA_TSAN AND (V_SINGLE_THREADED OR velmora_${name}_test IN_LIST VELMORA_TSAN_SKIPPED_TESTS))
    set(tests "")
  endif()
  if(tests)
    add_executable(velmora_${name}_test ${tests})
    target_link_libraries(velmora_${name}_test PRIVATE velmora_${name} ${V_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    velmora_discover_tests(velmora_${name}_test
                         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# Unity builds of the test programs: each compiler run takes a batch of a
# program's test files, so GoogleTest's and the standard library's templates
# are parsed, instantiated and optimised once per batch instead of once per
# file (about half of the test programs' compile time). The test script turns
# it on; a developer's build compiles file by file, which rebuilds less after
# an edit. A test file that cannot share a unit sets SKIP_UNITY_BUILD_INCLUSION
# with a comment why.
option(VELMORA_UNITY_TESTS "Compile each test program's files in batches" OFF)
set(VELMORA_UNITY_BATCH 8 CACHE STRING "Test files per compiler run in a unity build")

# The same for our static libraries: a library's files share most of their
# headers (the standard library, nlohmann/json, the library's own), so a
# batch parses them once. A source file with a compile definition of its own
# is compiled alone by CMake. A file that cannot share a unit with its
# neighbours (two files of one library defining the same name in their
# anonymous namespaces) sets SKIP_UNITY_BUILD_INCLUSION in its folder's
# CMakeLists.txt with a comment why.
option(VELMORA_UNITY_LIBS "Compile each library's files in batches" OFF)
# Libraries that stay file by file: third-party C code, and the generated
# table of page files (one file).
set(VELMORA_UNITY_LIBS_SKIPPED velmora_blake3 velmora_page_files)

# The test programs' own files compile at a lower optimisation level than
# the libraries they test: their code is test bodies and assertion macros,
# whose optimisation is most of their compile time (a batch of test files at
# -O0 takes about half the CPU time of one at -O1, at -O1 three quarters of
# one at -O2) and buys the tests little run time. The libraries keep their
# level, and in the sanitizer builds the test files keep every check of
# their build (they are instrumented at -O0 all the same).
if(VELMORA_SANITIZE OR VELMORA_TSAN)
  set(VELMORA_TEST_PROGRAM_OPTIONS -O0)
elseif(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set(VELMORA_TEST_PROGRAM_OPTIONS -O1)
else()
  set(VELMORA_TEST_PROGRAM_OPTIONS "")
endif()

# Settles the targets under <dir> once all folders are added: every
# executable named *_test gets VELMORA_TEST_PROGRAM_OPTIONS (after the build's
# own options, so that they win) and, with VELMORA_UNITY_TESTS, batches; with
# VELMORA_UNITY_LIBS our static libraries get batches too.
function(velmora_settle_targets dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(VELMORA_UNITY_LIBS AND type STREQUAL "STATIC_LIBRARY" AND target MATCHES "^velmora_"
       AND NOT target IN_LIST VELMORA_UNITY_LIBS_SKIPPED)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${VELMORA_UNITY_BATCH})
    endif()
    if(NOT (type STREQUAL "EXECUTABLE" AND target MATCHES "_test$"))
      continue()
    endif()
    if(VELMORA_UNITY_TESTS)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${VELMORA_UNITY_BATCH})
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC takes a test file included into a batch for a header, and warns
        # when a test class there holds a member of the file's anonymous
        # namespace; each batch is still one translation unit, so no other
        # unit can see a different definition of it.
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
    if(VELMORA_TEST_PROGRAM_OPTIONS)
      target_compile_options(${target} PRIVATE ${VELMORA_TEST_PROGRAM_OPTIONS})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    velmora_settle_targets(${subdir})
  endforeach()
endfunction()

# velmora_discover_tests(<target> [WORKING_DIRECTORY dir] [DISCOVERY_TIMEOUT s]
#                        [PROPERTIES key value...])
#
# The plain build gives every test case its own CTest entry (gtest_discover_
# tests), so a failure names its case and a retry reruns only it. The
# sanitizer builds give each test suite one entry instead: a sanitizer
# program spends 0.4-0.9 CPU-s starting before its first test, and one
# process per case paid that about 1,300 times a pass. The cases of a suite
# then share a process, as they do when a developer runs the program.
function(velmora_discover_tests target)
  if(NOT (VELMORA_SANITIZE OR VELMORA_TSAN))
    gtest_discover_tests(${target} ${ARGN})
    return()
  endif()
  cmake_parse_arguments(D "" "WORKING_DIRECTORY;DISCOVERY_TIMEOUT" "PROPERTIES" ${ARGN})
  if(NOT D_WORKING_DIRECTORY)
    set(D_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(NOT D_DISCOVERY_TIMEOUT)
    set(D_DISCOVERY_TIMEOUT 120)
  endif()
  # The properties as bracket-quoted arguments, so values with ';', ':' or
  # '=' (environment lists) reach set_tests_properties unchanged.
  set(props "")
  list(LENGTH D_PROPERTIES n)
  set(i 0)
  while(i LESS n)
    list(GET D_PROPERTIES ${i} key)
    math(EXPR j "${i} + 1")
    list(GET D_PROPERTIES ${j} value)
    string(APPEND props " ${key} [==[${value}]==]")
    math(EXPR i "${i} + 2")
  endwhile()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_discover.cmake)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
"set(exe [==[$<TARGET_FILE:${target}>]==])
set(workdir [==[${D_WORKING_DIRECTORY}]==])
set(timeout ${D_DISCOVERY_TIMEOUT})
set(prefix [==[${target}:]==])
set(props [===[${props}]===])
set(out [==[${out}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/discover_suites.cmake]==])
")
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -P ${script}
                     BYPRODUCTS ${out}
                     VERBATIM)
  # A program that was not built shows as a failing entry, not as no tests.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(WRITE ${include_file}
"if(EXISTS [==[${out}]==])
  include([==[${out}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
