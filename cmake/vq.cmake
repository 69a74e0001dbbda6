# Helpers shared by every module's CMakeLists.txt.

set(VQ_WARNINGS -Wall -Wextra -Wpedantic)
if(VQ_WERROR)
  list(APPEND VQ_WARNINGS -Werror)
endif()
# GCC 12 reports false -Wrestrict overlaps inside libstdc++'s std::string at -O2 and
# above (GCC bug 105329); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VQ_WARNINGS -Wno-restrict)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND VQ_WARNINGS -Wthread-safety)
endif()

# Platform split by file name: foo_posix.cpp on POSIX, foo_windows.cpp on Windows.
function(vq_platform_filter out)
  set(kept)
  foreach(src ${ARGN})
    if(WIN32 AND src MATCHES "_(posix|x11)(_test)?\\.cpp$")
      continue()
    elseif(NOT WIN32 AND src MATCHES "_windows(_test)?\\.cpp$")
      continue()
    endif()
    list(APPEND kept ${src})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# vq_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library vq_NAME, usable as vq::NAME, with the repository root on its
# include path so headers are included as "internal/base/error.h".
function(vq_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  vq_platform_filter(srcs ${ARG_SOURCES})
  add_library(vq_${name} STATIC ${srcs})
  add_library(vq::${name} ALIAS vq_${name})
  target_include_directories(vq_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(vq_${name} PRIVATE ${VQ_WARNINGS})
  target_link_libraries(vq_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vq_test(NAME SOURCES ... [DEPS ...] [LABEL unit|integration|e2e|gui] [TIMEOUT s] [MAIN target])
# A GoogleTest executable whose tests CTest discovers one by one.
function(vq_test name)
  if(NOT VQ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_GTEST_MAIN" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  vq_platform_filter(srcs ${ARG_SOURCES})
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${VQ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock)
  target_link_libraries(${name} PRIVATE GTest::gtest)
  if(NOT ARG_NO_GTEST_MAIN)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_main.cpp)
  endif()
  # A cross-compiled test lists its tests through the emulator (Wine): when CTest
  # runs, not after every link. Its window tests share one desktop there, where a
  # window of one test would take the focus from another's: one at a time.
  set(mode POST_BUILD)
  set(extra)
  if(CMAKE_CROSSCOMPILING)
    set(mode PRE_TEST)
    if(ARG_LABEL STREQUAL "gui")
      set(extra RESOURCE_LOCK desktop)
    endif()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE ${mode}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${extra})
endfunction()

# vq_test_programs(TEST PROGRAM ...)
# Hands a test the built programs it runs, each built before the test: vq-operator's
# path as VQ_OPERATOR_BIN, vq-relay's as VQ_RELAY_BIN. Nothing when the test is not
# built.
function(vq_test_programs test)
  if(NOT TARGET ${test})
    return()
  endif()
  foreach(program ${ARGN})
    if(program STREQUAL "vq-operator")
      set(macro VQ_OPERATOR_BIN)
    elseif(program STREQUAL "vq-relay")
      set(macro VQ_RELAY_BIN)
    else()
      message(FATAL_ERROR "vq_test_programs: no macro names ${program}")
    endif()
    target_compile_definitions(${test} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
    add_dependencies(${test} ${program})
  endforeach()
endfunction()

# vq_fuzz_target(NAME SOURCES ... DEPS ... CORPUS dir)
# The sources define LLVMFuzzerTestOneInput. With VQ_FUZZ (the fuzz preset, clang)
# this builds a libFuzzer binary; otherwise a replay executable that feeds every
# file of the corpus to the target once, registered as an ordinary test.
function(vq_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(VQ_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${VQ_WARNINGS} -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    # scripts/fuzz finds every target and its seed corpus here.
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${name}
         CONTENT "$<TARGET_FILE:${name}>\n${ARG_CORPUS}\n")
  elseif(VQ_BUILD_TESTS)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_compile_options(${name}_replay PRIVATE ${VQ_WARNINGS})
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${ARG_CORPUS})
    set_tests_properties(${name}_corpus PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt, so a
# new fixture or tool needs no edit here.
function(vq_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
