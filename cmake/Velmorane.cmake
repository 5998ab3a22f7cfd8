# Shared build rules: one library per package, one test binary per package.

set(VELMORANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
    -Wno-missing-field-initializers)

if(VELMORANE_SANITIZE)
  add_compile_options(-fsanitize=${VELMORANE_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${VELMORANE_SANITIZE})
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)

# velmorane_package(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# builds velmorane_NAME from the package folder; headers are included as
# "NAME/header.hpp" from src/.
function(velmorane_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(velmorane_${name} STATIC ${P_SOURCES})
  target_include_directories(velmorane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(velmorane_${name} PRIVATE ${VELMORANE_WARNINGS})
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
  target_compile_options(${name}_test PRIVATE ${VELMORANE_WARNINGS})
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
  target_compile_options(${name}_fuzz PRIVATE ${VELMORANE_WARNINGS})
  target_link_libraries(${name}_fuzz PRIVATE ${F_DEPS})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VELMORANE_FUZZ_TARGETS ${name}_fuzz)
endfunction()
