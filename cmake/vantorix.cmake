# Helpers that keep each library's CMakeLists.txt to a few lines.
#
# vx_add_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [STATIC])
#   Compiles the sources once as <name>_obj (an object library with hidden
#   visibility) and links them as the shared library lib<name>.so. DEPS are
#   other libraries of ours (or imported targets) whose headers the public
#   interface needs; PRIVATE_DEPS are used only inside. STATIC builds a static
#   library instead (test fixtures and helpers that are not deliverables).
#
# vx_add_tests(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#   Builds <name>_tests from the library's own objects plus GoogleTest, links
#   every other library as its shared library, and registers each test case
#   with ctest.
#
# vx_add_bench(<target> SOURCES ... [DEPS ...])
#   A Google Benchmark executable; built by default, never run by ctest.

function(vx_add_library name)
  cmake_parse_arguments(A "STATIC" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name}_obj OBJECT ${A_SOURCES})
  set_target_properties(${name}_obj PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name}_obj PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name}_obj PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
  if(A_STATIC)
    add_library(${name} STATIC $<TARGET_OBJECTS:${name}_obj>)
  else()
    add_library(${name} SHARED $<TARGET_OBJECTS:${name}_obj>)
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
  # What the object library links privately the tests need as well.
  set_property(TARGET ${name}_obj PROPERTY VX_PRIVATE_DEPS "${A_PRIVATE_DEPS}")
  set_property(TARGET ${name}_obj PROPERTY VX_DEPS "${A_DEPS}")
endfunction()

function(vx_add_tests name)
  if(NOT VANTORIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_tests ${A_SOURCES})
  if(TARGET ${name}_obj)
    get_target_property(_deps ${name}_obj VX_DEPS)
    get_target_property(_pdeps ${name}_obj VX_PRIVATE_DEPS)
    if(NOT _deps)
      set(_deps "")
    endif()
    if(NOT _pdeps)
      set(_pdeps "")
    endif()
    target_link_libraries(${name}_tests PRIVATE ${name}_obj ${_deps} ${_pdeps})
  endif()
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  # Tests find their fixture files through the source tree's absolute path:
  # __FILE__ can be relative when the compiler cache rewrites paths.
  target_compile_definitions(${name}_tests PRIVATE VX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name}_tests PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(_props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(JOIN A_LABELS ";" _labels)
    list(APPEND _props LABELS "${_labels}")
    # Tests on a display share one X server: windows of parallel tests would
    # cover each other, and synthesised input would land in the wrong one.
    if("gui" IN_LIST A_LABELS)
      list(APPEND _props RUN_SERIAL TRUE)
    endif()
  endif()
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props})
endfunction()

function(vx_add_bench target)
  if(NOT VANTORIX_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${target} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
