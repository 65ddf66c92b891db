# hv_library(<folder-name> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [TEST_ENV ...]
#            [EXCLUDE <src subfolder> ...])
#
# Declares the library of the current folder: public headers in include/,
# sources in src/ (recursively, but for the EXCLUDE subfolders, which another
# target of the folder builds), GoogleTest sources in tests/ (top level).
# The target is named after the folder; tests become <name>-tests.
function(hv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_ENV;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(folder ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  hv_tests(${name} DEPS ${name} ${ARG_TEST_DEPS} ENV ${ARG_TEST_ENV})
endfunction()

# hv_tests(<name> DEPS ... [ENV ...]): the GoogleTest binary <name>-tests
# from tests/*.cpp of the current folder.
function(hv_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;ENV" ${ARGN})
  if(NOT HV_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name}-tests ${test_sources})
  target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                   ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name}-tests PRIVATE ${ARG_DEPS} base-test-support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}-tests PRIVATE
    HV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "${ARG_ENV}" TIMEOUT 300)
endfunction()

# Adds every subfolder with a CMakeLists.txt, or only those named in HV_ONLY.
function(hv_add_all_subdirectories parent)
  file(GLOB children RELATIVE ${CMAKE_SOURCE_DIR}/${parent} ${CMAKE_SOURCE_DIR}/${parent}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${parent}/${child}/CMakeLists.txt)
      if(HV_ONLY AND NOT child IN_LIST HV_ONLY)
        continue()
      endif()
      add_subdirectory(${parent}/${child})
    endif()
  endforeach()
endfunction()

# hv_fuzz_target(<name> SOURCE <entry.cpp> DEPS ... CORPUS <files or folders>)
#
# A libFuzzer target <name>-fuzz, built only with clang and -DHV_FUZZ=ON
# (scripts/fuzz.sh); in every test build the same entry point replays the
# seed corpus as the CTest test <name>-fuzz-replay.
set(HV_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)
function(hv_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE" "DEPS;CORPUS" ${ARGN})
  set(seeds "")
  foreach(item ${ARG_CORPUS})
    if(IS_DIRECTORY ${item})
      file(GLOB found CONFIGURE_DEPENDS ${item}/*)
    else()
      file(GLOB found CONFIGURE_DEPENDS ${item})
    endif()
    list(APPEND seeds ${found})
  endforeach()
  if(HV_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name}-fuzz ${ARG_SOURCE})
    target_link_libraries(${name}-fuzz PRIVATE ${ARG_DEPS})
    target_compile_options(${name}-fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}-fuzz PRIVATE -fsanitize=fuzzer)
    # scripts/fuzz.sh reads the seed list of every target from here.
    string(REPLACE ";" "\n" seed_lines "${seeds}")
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz-seeds/${name}-fuzz.txt "${seed_lines}\n")
  endif()
  if(HV_BUILD_TESTS AND seeds)
    add_executable(${name}-replay ${ARG_SOURCE} ${HV_FUZZ_REPLAY_MAIN})
    target_link_libraries(${name}-replay PRIVATE ${ARG_DEPS})
    add_test(NAME ${name}-fuzz-replay COMMAND ${name}-replay ${seeds})
  endif()
endfunction()

# hv_asio_coroutine_frames(<source> ...): GCC 12 takes the matching operator
# new and delete of Asio's coroutine frames (awaitable_frame_base, a
# thread-local recycling allocator) for a mismatched pair and warns
# -Wmismatched-new-delete at the end of some coroutines. The warning is off for the units named, which
# show it, and nowhere else, so a real mismatch still shows.
function(hv_asio_coroutine_frames)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
  endif()
endfunction()

# hv_unity_batches(<folder> ...): every library, program and test program
# declared under the folders compiled eight units to a batch. Units of one
# target include much the same (Asio, fmt, GoogleTest, the library's
# headers), so a batch parses it and generates its shared inline code once.
# Left alone: the protoc-generated message libraries (generated units, large
# on their own, whose names we do not choose) and any unit with compile
# options of its own or SKIP_UNITY_BUILD_INCLUSION. GCC takes a unit included into a
# batch for a header and warns -Wsubobject-linkage at its anonymous-namespace
# types; in a batch that warning says nothing. HV_UNITY_BUILD=OFF compiles
# every unit alone; scripts/unit_names_check.py keeps both builds working.
function(hv_unity_batches)
  if(NOT HV_UNITY_BUILD)
    return()
  endif()
  foreach(folder ${ARGN})
    hv_targets_below(${folder} targets)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.pb\\.cc$")
      if(sources)
        continue()
      endif()
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
    endforeach()
  endforeach()
endfunction()

# hv_targets_below(<folder> <out>): the targets declared in the folder and
# every folder added below it.
function(hv_targets_below folder out)
  get_property(found DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    hv_targets_below(${child} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
