# kestrune_library(NAME SOURCES ... DEPS ...): one static library per folder,
# named kestrune_<NAME>, whose include root is the repository root so that
# headers are included as "lib/base/error.h" or "internal/router/router.h".
function(kestrune_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(kestrune_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kestrune_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(kestrune_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kestrune_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with
# ctest; tests are discovered when ctest runs, not at build time.
function(kestrune_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()

# kestrune_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer target, built only
# in a clang build configured with -DKESTRUNE_FUZZ=ON (see scripts/fuzz.sh).
function(kestrune_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KESTRUNE_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# kestrune_benchmark(NAME SOURCES ... DEPS ...): a Google Benchmark program;
# benchmarks run on demand, never under ctest.
function(kestrune_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KESTRUNE_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  add_dependencies(programs ${name})
endfunction()
