# Public headers are reached only through the targets that own them. There is
# no global include path: each target that owns headers gets a view of its
# own in the build tree, build/include/<target>/<folder>/, holding links to
# the *.h files at the top of its folder (never those in internal/), and
# that view is on the include path of the target and of everything that
# links it. So `#include "platform/rpc/objbase.h"` builds only in a target
# that depends on tavrik_rpc, and another module's internal/ is out of reach.
#
#   tavrik_public_headers(<target> [DIR <folder>])   (default: the current folder)
function(tavrik_public_headers target)
  cmake_parse_arguments(P "" "DIR" "" ${ARGN})
  if(NOT P_DIR)
    set(P_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${P_DIR})
  set(view ${CMAKE_BINARY_DIR}/include/${target})
  file(GLOB headers CONFIGURE_DEPENDS ${P_DIR}/*.h)
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view}/${rel})
  foreach(h ${headers})
    get_filename_component(n ${h} NAME)
    file(CREATE_LINK ${h} ${view}/${rel}/${n} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${view})
  else()
    target_include_directories(${target} PUBLIC ${view})
  endif()
endfunction()

# A module is a folder: its *.cpp form one static library, its *_test.cpp one
# GoogleTest executable run by CTest, and each *_fuzz.cpp a libFuzzer target
# (only with -DTAVRIK_FUZZ=ON, which needs clang). The module's own sources,
# tests and fuzzers include its private headers as "internal/x.h" (found
# beside the including file; there is no include path to the folder itself,
# whose strings.h or kernel.h would shadow the system's).
#
#   tavrik_module(NAME DEPS <libs...> [TEST_DEPS <libs...>] [EXCLUDE <files...>])
function(tavrik_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs "")
  set(tests "")
  set(fuzzers "")
  foreach(f ${all})
    get_filename_component(base ${f} NAME)
    if(base IN_LIST M_EXCLUDE)
      continue()
    elseif(base MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(base MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  tavrik_public_headers(${name})
  if(tests)
    tavrik_test(${name}_test SOURCES ${tests} DEPS ${name} ${M_TEST_DEPS})
  endif()
  if(TAVRIK_FUZZ)
    foreach(f ${fuzzers})
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${stem} ${f})
      target_link_libraries(${stem} PRIVATE ${name} tavrik_testing ${M_TEST_DEPS})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    endforeach()
  endif()
endfunction()

# tavrik_test(NAME SOURCES ... DEPS ...): a GoogleTest executable run by CTest.
# Tests find the built programs through TAVRIK_BIN; their main() (testing/)
# gives each test process a private TAVRIK_ROOT unless one is set.
function(tavrik_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} tavrik_testing tavrik_test_main GTest::gmock GTest::gtest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "TAVRIK_BIN=${CMAKE_BINARY_DIR}/bin")
endfunction()

# For a program started on demand, where its start-up is part of the caller's
# wait (the service supervisor, the server): the C++ runtime linked in, so
# that the dynamic loader does not resolve and relocate libstdc++'s symbols at
# every start (about half of a small C++ program's start-up on this class of
# machine). The sanitizer and fuzzing builds keep the shared runtime, which
# their own runtimes expect.
function(tavrik_static_cxx_runtime target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TAVRIK_SANITIZE AND NOT TAVRIK_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
