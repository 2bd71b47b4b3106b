# Project-wide compile settings and small helpers used by every component.

add_library(orv_options INTERFACE)
target_compile_options(orv_options INTERFACE
  -Wall -Wextra -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  $<$<BOOL:${ORV_WERROR}>:-Werror>)

# Programs load the package's libraries by name (as the data source and the CLI do). A RUNPATH
# does not apply to dlopen calls made from inside a sanitizer's interceptor, an RPATH does.
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-Wl,--disable-new-dtags>)

if(ORV_SANITIZE)
  set(_orv_san "-fsanitize=${ORV_SANITIZE}")
  if(ORV_SANITIZE MATCHES "undefined")
    string(APPEND _orv_san " -fno-sanitize-recover=undefined")
  endif()
  separate_arguments(_orv_san_list UNIX_COMMAND "${_orv_san} -fno-omit-frame-pointer")
  add_compile_options(${_orv_san_list})
  add_link_options(${_orv_san_list})
endif()

if(ORV_FUZZ)
  # Coverage instrumentation for everything the fuzz targets link.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Builds every fuzz target and only what they need.
  add_custom_target(orv_fuzzers)
endif()

# orv_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest program in build/bin; its cases are registered with CTest. The test discovery
# passes one label only (a list would be split into properties); ctest -L matches labels as
# regular expressions, so a program of the device's that CI also runs under ThreadSanitizer is
# labelled "device_threads". Programs with "threads" in their label are also built by the target
# orv_threaded_tests.
include(GoogleTest)
if(ORV_TESTS AND NOT TARGET orv_threaded_tests)
  add_custom_target(orv_threaded_tests)
endif()
function(orv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ORV_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE orv_options GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads ${ARG_LIBS})
  set(_props ENVIRONMENT "ORV_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND _props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  if(ARG_LABELS MATCHES "threads")
    add_dependencies(orv_threaded_tests ${name})
  endif()
endfunction()

# orv_add_benchmark(<name> SOURCES ... [LIBS ...])
function(orv_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ORV_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE orv_options benchmark::benchmark Threads::Threads ${ARG_LIBS})
endfunction()

# orv_add_fuzzer(<name> SOURCES ... [LIBS ...])
# A libFuzzer target (clang); built only with -DORV_FUZZ=ON. scripts/fuzz.sh runs every
# fuzz_* program in build-fuzz/bin with the seed corpus tests/fuzz/corpus/<name> when present.
function(orv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ORV_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  add_dependencies(orv_fuzzers ${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE orv_options ${ARG_LIBS})
endfunction()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# ORV_SKIP_DIRS: folders (relative to the source root, e.g. tests/imaging) left out, for working
# on one component while another is half-built.
set(ORV_SKIP_DIRS "" CACHE STRING "Child folders to leave out of the build")

# Adds every child folder of the current source folder that has a CMakeLists.txt, in name
# order, so components can add their own test, bench or tool folders without touching this one.
macro(orv_add_child_dirs)
  file(GLOB _orv_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _orv_children)
  foreach(_child IN LISTS _orv_children)
    file(RELATIVE_PATH _orv_rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${_child})
    if(_orv_rel IN_LIST ORV_SKIP_DIRS)
      continue()
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
