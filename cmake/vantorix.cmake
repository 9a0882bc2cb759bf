# Helpers that keep each library's CMakeLists.txt to a few lines.
#
# vx_add_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [STATIC])
#   Compiles the sources once as <name>_obj (an object library with hidden
#   visibility) and links them as the shared library lib<name>.so. DEPS are
#   other libraries of ours (or imported targets) whose headers the public
#   interface needs; PRIVATE_DEPS are used only inside. STATIC builds a static
#   library instead (test fixtures and helpers that are not deliverables).
#
# vx_add_tests(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [OWN_DISPLAY pattern ...])
#   Builds <name>_tests from the library's own objects plus GoogleTest, links
#   every other library as its shared library and the test guard, and
#   registers each test case with ctest (vx_discover_tests).
#
# vx_discover_tests(<target> [TIMEOUT s] [LABELS ...] [OWN_DISPLAY pattern ...])
#   Registers each test case of the GoogleTest program <target> with ctest.
#   Tests labelled "gui" run one at a time on the suite's display, except
#   those that start an X server of their own (OWN_DISPLAY: GoogleTest
#   filter patterns, "Suite.*", "*" for all): these also get the label
#   "own_display" and run beside other tests.
#
# vx_add_bench(<target> SOURCES ... [DEPS ...])
#   A Google Benchmark executable; built by default, never run by ctest.
#
# vx_add_fuzz_target(<name> SOURCES ... [DEPENDS ...] [FLAGS ...] SEEDS <dir> [SECONDS s])
#   A libFuzzer program bin/<name>, compiled with clang++-14 (address and
#   undefined-behaviour sanitizers) straight from SOURCES, outside the g++
#   build; DEPENDS lists the headers that rebuild it, FLAGS the extra compile
#   and link flags. ctest runs it as "<name>.Bounded" (label "fuzz") for at
#   most SECONDS (default 10) on the seed folder SEEDS plus a work folder in
#   the build tree. SOURCES may name files outside the folder (the fuzzers'
#   shared stand-ins in testing/fuzz_support). Instead of SEEDS,
#   SEED_GENERATOR names a program that writes the seeds (so that nothing
#   binary is committed); it runs first as "<name>.Seeds" with the seed
#   folder as its argument. Nothing is built without clang++-14 or with VANTORIX_FUZZ
#   off.

# ctest starts the tests it expects to take longest first, by the times it
# noted in earlier runs of the same build tree (Testing/Temporary/
# CTestCostData.txt). A fresh tree has none, and would start the run tests
# of minutes last, in the order the folders are added: their tail would
# outlast everything else. So a fresh tree starts from the times of the
# tests that take longer than a few seconds, kept in cmake/test-costs.txt
# ("name runs seconds" a line, as ctest writes them; copy the longer lines
# of a recent run's file to refresh it). ctest replaces them with this
# tree's own after its first run.
if(VANTORIX_TESTS AND NOT EXISTS ${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/Testing/Temporary)
  file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/test-costs.txt ${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
endif()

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
  cmake_parse_arguments(A "" "TIMEOUT;AREA" "SOURCES;DEPS;LABELS;OWN_DISPLAY" ${ARGN})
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
  # Every test program loads the guard (testing/test_guard): no lookups of
  # names outside loopback, and a data folder of its own. It is linked even
  # though nothing calls it by name, ahead of libc so that its getaddrinfo
  # is the one every library reaches.
  if(NOT name STREQUAL "test_guard")
    target_link_libraries(${name}_tests PRIVATE "-Wl,--push-state,--no-as-needed" test_guard "-Wl,--pop-state")
  endif()
  # Each test also carries its area ("sdk", "core"), so that a stage can run
  # some areas alone (the sanitized stage, scripts/test-sanitized). The area
  # targets hold the test programs that need no display.
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(_area "")
  if(_rel MATCHES "^sdk/")
    set(_area sdk)
  elseif(_rel MATCHES "^app/core")
    set(_area core)
  endif()
  # A test program elsewhere may join an area's stage (AREA core).
  if(A_AREA)
    set(_area ${A_AREA})
  endif()
  if(_area)
    if(NOT "gui" IN_LIST A_LABELS)
      set_property(GLOBAL APPEND PROPERTY VX_AREA_TESTS_${_area} ${name}_tests)
    endif()
    list(APPEND A_LABELS ${_area})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  vx_discover_tests(${name}_tests TIMEOUT ${A_TIMEOUT} LABELS ${A_LABELS} OWN_DISPLAY ${A_OWN_DISPLAY})
endfunction()

# How many of the suite's processors a test on a display of its own counts
# for: it runs an X server, often a window manager, the program and the
# stand-in peers at once. With ctest -j 8 two of them run at a time beside
# two other tests: with four at a time on a loaded machine, waits for a
# window or a sign-in ran out.
set(VX_OWN_DISPLAY_PROCESSORS 3)

function(vx_discover_tests target)
  cmake_parse_arguments(A "" "TIMEOUT" "LABELS;OWN_DISPLAY" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT "gui" IN_LIST A_LABELS)
    _vx_discover(${target} "${A_LABELS}" "" TIMEOUT ${A_TIMEOUT})
    return()
  endif()
  # A test with an X server of its own shares no windows, input or
  # clipboard with the others.
  if(A_OWN_DISPLAY)
    list(JOIN A_OWN_DISPLAY ":" _own)
    _vx_discover(${target} "${A_LABELS};own_display" "${_own}"
      TIMEOUT ${A_TIMEOUT} PROCESSORS ${VX_OWN_DISPLAY_PROCESSORS})
    if(_own STREQUAL "*")
      return()
    endif()
    set(_shared "-${_own}")
  else()
    set(_shared "")
  endif()
  # Tests on the suite's display share one X server: windows of parallel
  # tests would cover each other, and synthesised input would land in the
  # wrong one.
  _vx_discover(${target} "${A_LABELS}" "${_shared}" TIMEOUT ${A_TIMEOUT} RUN_SERIAL TRUE)
endfunction()

# Registers the tests of <target> that the GoogleTest filter picks (all when
# empty) with the properties that follow and the labels. The labels are set
# by a script of their own that ctest reads after the tests' list: the
# discovery would split a list of them into separate properties.
function(_vx_discover target labels filter)
  get_property(_n TARGET ${target} PROPERTY VX_DISCOVERIES)
  if(NOT _n)
    set(_n 0)
  endif()
  math(EXPR _n "${_n} + 1")
  set_property(TARGET ${target} PROPERTY VX_DISCOVERIES ${_n})
  # ctest lists a program's tests again only when the program is newer than
  # the list: a list from an earlier configuration (other filters, other
  # properties) goes, so that the next run lists them afresh.
  if(_n EQUAL 1)
    file(GLOB _lists LIST_DIRECTORIES false ${CMAKE_CURRENT_BINARY_DIR}/*_tests.cmake)
    foreach(_old IN LISTS _lists)
      get_filename_component(_old_name ${_old} NAME)
      string(FIND "${_old_name}" "${target}[" _at)
      if(_at EQUAL 0)
        file(REMOVE ${_old})
      endif()
    endforeach()
  endif()
  set(_list ${target}_TESTS_${_n})
  set(_filter "")
  if(filter)
    set(_filter TEST_FILTER "${filter}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${_filter} TEST_LIST ${_list}
    PROPERTIES ${ARGN})
  if(labels)
    set(_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels_${_n}.cmake)
    file(WRITE ${_script}
      "foreach(_vx_test IN LISTS ${_list})\n"
      "  set_tests_properties(\"\${_vx_test}\" PROPERTIES LABELS [==[${labels}]==])\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
  endif()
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

function(vx_add_fuzz_target name)
  find_program(CLANGXX_14 clang++-14)
  if(CLANGXX_14)
    set(_fuzz_default ON)
  else()
    set(_fuzz_default OFF)
  endif()
  option(VANTORIX_FUZZ "Build the libFuzzer targets (needs clang++-14)" ${_fuzz_default})
  if(NOT VANTORIX_TESTS OR NOT VANTORIX_FUZZ OR NOT CLANGXX_14)
    return()
  endif()
  cmake_parse_arguments(A "" "SEEDS;SECONDS;SEED_GENERATOR" "SOURCES;DEPENDS;FLAGS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 10)
  endif()
  set(_bin ${CMAKE_BINARY_DIR}/bin/${name})
  set(_sources "")
  foreach(_src ${A_SOURCES})
    get_filename_component(_src ${_src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND _sources ${_src})
  endforeach()
  add_custom_command(
    OUTPUT ${_bin}
    COMMAND ${CLANGXX_14} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR} -I${CMAKE_BINARY_DIR} ${_sources} ${A_FLAGS} -o ${_bin}
    DEPENDS ${_sources} ${A_DEPENDS}
    COMMENT "clang++-14 -fsanitize=fuzzer ${name}"
    COMMAND_EXPAND_LISTS)
  add_custom_target(${name} ALL DEPENDS ${_bin})
  set(_work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${_work})
  math(EXPR _timeout "${A_SECONDS} * 3 + 30")
  if(A_SEED_GENERATOR)
    set(_seeds ${CMAKE_CURRENT_BINARY_DIR}/${name}_seeds)
    add_test(NAME ${name}.Seeds COMMAND ${A_SEED_GENERATOR} ${_seeds})
    set_tests_properties(${name}.Seeds PROPERTIES FIXTURES_SETUP ${name}_seeds LABELS fuzz)
  else()
    set(_seeds ${CMAKE_CURRENT_SOURCE_DIR}/${A_SEEDS})
  endif()
  add_test(NAME ${name}.Bounded
    COMMAND ${_bin} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -print_final_stats=1
            ${_work} ${_seeds})
  set_tests_properties(${name}.Bounded PROPERTIES LABELS fuzz TIMEOUT ${_timeout})
  if(A_SEED_GENERATOR)
    set_tests_properties(${name}.Bounded PROPERTIES FIXTURES_REQUIRED ${name}_seeds)
  endif()
endfunction()

# vx_gcc12_restrict_false_positive(<source> ...)
#   GCC 12 warns (-Wrestrict) of an overlap inside std::string's own copy
#   wherever it inlines an assignment or insertion of a literal at -O2 and
#   above (its bugs 105329 and 105651, gone in GCC 13): the copy never
#   overlaps, and the warning points into the library's header. It is turned
#   off for these files alone (paths from the source tree's top), and only
#   with GCC 12; everything else keeps it. Call it once every folder has been
#   added.
function(vx_gcc12_restrict_false_positive)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12 OR
     NOT CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    return()
  endif()
  # A file may be compiled by targets of several folders (a test's helper
  # in a benchmark): the setting goes to every folder of the build.
  set(_dirs ${CMAKE_SOURCE_DIR})
  set(_pending ${CMAKE_SOURCE_DIR})
  while(_pending)
    list(POP_FRONT _pending _dir)
    get_property(_subs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subs})
    list(APPEND _pending ${_subs})
  endwhile()
  foreach(_src ${ARGN})
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/${_src} DIRECTORY ${_dirs} APPEND PROPERTY COMPILE_OPTIONS -Wno-restrict)
  endforeach()
endfunction()

# area_sdk_tests and area_core_tests build the test programs of one area that
# need no display (and what they link), once every directory has added its
# tests.
function(_vx_area_test_targets)
  foreach(area sdk core)
    get_property(_list GLOBAL PROPERTY VX_AREA_TESTS_${area})
    if(_list)
      add_custom_target(area_${area}_tests)
      add_dependencies(area_${area}_tests ${_list})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vx_area_test_targets)
