# Shared build rules: one library per package, one test binary per package.

set(VELMORANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
    -Wno-missing-field-initializers)

if(VELMORANE_SANITIZE)
  add_compile_options(-fsanitize=${VELMORANE_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${VELMORANE_SANITIZE})
  # Sanitizer reports and backtraces need function names and line tables
  # only; full debug information of the Boost and JSON templates made each
  # test executable 300-700 MB and most of the link time.
  add_compile_options(-g1)
endif()

# Unity builds: most of a sanitized build's time goes into code for the
# same templates (the JSON library, GoogleTest, Asio) that every source file
# instantiates and instruments again; batching a target's sources compiles
# each of them once per batch. On in every tree, so that two sources whose
# file-local names clash fail in a developer's build and not only in CI; a
# source that clashes is left out with the source property
# SKIP_UNITY_BUILD_INCLUSION in its package's CMakeLists.txt. The batch
# size is fixed so that every tree groups the same sources together.
option(VELMORANE_UNITY "compile each target's sources in batches" ON)
set(VELMORANE_UNITY_BATCH 8)
# A batch names its sources by absolute path, and GoogleTest's assertions
# put __FILE__ into the code; relative to the project, it is the same in
# every clone, so ccache still hits for a fresh clone in another folder.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

# lld links the sanitized test executables in about half the CPU time of
# the default linker, most of it spent on their debug information.
option(VELMORANE_LLD "link with lld when the compiler can" ON)
if(VELMORANE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VELMORANE_HAVE_LLD)
  if(VELMORANE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)

# Asio and Beast, header-only by default, compile their non-template code
# (the reactor, socket operations, the HTTP parser, WebSocket deflate) in
# every source file that includes them; separate compilation builds it once
# per tree. Boost::headers is created here, before the packages ask for it,
# so every target that uses it gets the same definitions and the library.
# Asio's SSL streams are compiled here too (the account service client
# speaks TLS), so every user of Boost::headers also links OpenSSL.
add_library(velmorane_boost_separate STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_separate.cpp)
set_target_properties(velmorane_boost_separate PROPERTIES EXCLUDE_FROM_ALL ON)
target_compile_definitions(velmorane_boost_separate PRIVATE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(velmorane_boost_separate PRIVATE Threads::Threads OpenSSL::SSL)
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES velmorane_boost_separate)

# Build settings every package, test and fuzz target gets.
function(velmorane_target_settings target)
  target_compile_options(${target} PRIVATE ${VELMORANE_WARNINGS})
  if(VELMORANE_UNITY)
    # A batch includes sources, so GCC takes a source's file-local types
    # for a header's.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${VELMORANE_UNITY_BATCH})
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# velmorane_package(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# builds velmorane_NAME from the package folder; headers are included as
# "NAME/header.hpp" from src/.
function(velmorane_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(velmorane_${name} STATIC ${P_SOURCES})
  target_include_directories(velmorane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  velmorane_target_settings(velmorane_${name})
  target_link_libraries(velmorane_${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  # The thread-sanitizer build compiles only what its concurrent tests link.
  if(VELMORANE_SANITIZE STREQUAL "thread")
    set_target_properties(velmorane_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# velmorane_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [DEFINITIONS ...])
# one GoogleTest binary, registered with ctest test by test so that a failure
# names the case and ctest can run them in parallel.
function(velmorane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS;DEFINITIONS" ${ARGN})
  # Under ThreadSanitizer only the concurrent tests are worth their build time.
  if(VELMORANE_SANITIZE STREQUAL "thread" AND NOT "concurrent" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name}_test ${T_SOURCES})
  # Shared test helpers are included as "tests/support/...".
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR})
  velmorane_target_settings(${name}_test)
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE ${T_DEFINITIONS})
  # One label per test: a list would be split apart on its way through
  # test discovery. "-L concurrent" and "-L <name>" both match it.
  string(JOIN "-" label ${name} ${T_LABELS})
  gtest_discover_tests(${name}_test
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT 300
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()

include(GoogleTest)

# velmorane_fuzz(NAME SOURCES ... [DEPS ...]) builds the libFuzzer target
# NAME_fuzz when VELMORANE_FUZZ is on (a clang build whose VELMORANE_SANITIZE
# includes fuzzer-no-link, as scripts/fuzz makes it); otherwise nothing.
function(velmorane_fuzz name)
  if(NOT VELMORANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_fuzz ${F_SOURCES})
  velmorane_target_settings(${name}_fuzz)
  target_link_libraries(${name}_fuzz PRIVATE ${F_DEPS})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VELMORANE_FUZZ_TARGETS ${name}_fuzz)
endfunction()
