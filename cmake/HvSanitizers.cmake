# hv_sanitized_programs(ROAD <library>... LIST <file>)
#
# Beside the plain targets, test programs built under AddressSanitizer and
# UndefinedBehaviorSanitizer (no recovery, leak check on) in the same tree:
# <program>-asan, whose tests CTest runs as asan.<test> (label sanitizer),
# for each program that the LIST file (scripts/sanitize/programs) marks
# `twin`, `twin=<unit>,...` to build it from some of its plain twin's units
# only, or `display-twin` to run it whole on the virtual display. The ROAD
# libraries are compiled again instrumented (<library>-asan); every other
# library is linked as the plain build made it, so nothing below the road is
# compiled twice. AddressSanitizer's
# allocator and leak check still cover memory freed or kept there; only the
# checks compiled into the code stop at the road. A library above an
# instrumented one gets a stand-in (<library>-asan, its plain archive
# imported) whose own dependencies are the instrumented ones, so one copy of
# each library reaches a program. Only with g++.
set(HV_SANITIZE_COMPILE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer
    # -Og builds the instrumented units in about 70% of -O1's time, and the
    # entry-point table runs as fast; the line tables stay (-g1).
    -Og
    # GCC 12 under AddressSanitizer warns -Wmaybe-uninitialized inside
    # libstdc++, and -Wmismatched-new-delete at more of Asio's coroutine
    # frames than the plain build (cmake/HvLibrary.cmake); the plain build
    # keeps both, and the sanitizer finds a real mismatch as it happens.
    -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
set(HV_SANITIZE_LINK -fsanitize=address,undefined)
set(HV_SANITIZE_OPTIONS_UNIT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.cpp)

function(hv_sanitized_programs)
  cmake_parse_arguments(ARG "" "LIST" "ROAD" ${ARGN})
  set_property(GLOBAL PROPERTY HV_SANITIZE_ROAD ${ARG_ROAD})
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_LIST})
  file(STRINGS ${ARG_LIST} lines REGEX "^[^#]")
  foreach(line ${lines})
    string(REGEX MATCHALL "[^ \t]+" words "${line}")
    list(POP_FRONT words program)
    foreach(word ${words})
      if(word STREQUAL "twin")
        hv_sanitized_program(${program})
      elseif(word STREQUAL "display-twin")
        hv_sanitized_program(${program} DISPLAY)
      elseif(word MATCHES "^twin=(.+)$")
        string(REPLACE "," ";" units "${CMAKE_MATCH_1}")
        hv_sanitized_program(${program} ${units})
      endif()
    endforeach()
  endforeach()
endfunction()

# The units of a target as absolute paths.
function(hv_target_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(found "")
  foreach(s ${sources})
    if(NOT IS_ABSOLUTE ${s})
      set(s ${dir}/${s})
    endif()
    list(APPEND found ${s})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Copies the compile settings of <from> to <to>, and the per-unit options
# and batching exclusions of its units (unit properties belong to a folder).
function(hv_copy_compile_settings from to sources)
  foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
               INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
               INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_OPTIONS
               LINK_OPTIONS UNITY_BUILD UNITY_BUILD_BATCH_SIZE)
    get_target_property(value ${from} ${prop})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_property(TARGET ${to} PROPERTY ${prop} "${value}")
    endif()
  endforeach()
  get_target_property(deps ${from} MANUALLY_ADDED_DEPENDENCIES)
  if(deps)
    add_dependencies(${to} ${deps})
  endif()
  foreach(s ${sources})
    foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value ${s} TARGET_DIRECTORY ${from} ${prop})
      if(value)
        set_source_files_properties(${s} TARGET_DIRECTORY ${to} PROPERTIES ${prop} "${value}")
      endif()
    endforeach()
  endforeach()
endfunction()

# hv_sanitized_links(<out> <changed> <item>...): hv_sanitized_link over a
# list; <changed> is TRUE where any item was replaced.
function(hv_sanitized_links out changed)
  set(mapped "")
  set(any FALSE)
  foreach(item ${ARGN})
    hv_sanitized_link(${item} m)
    list(APPEND mapped ${m})
    if(NOT m STREQUAL item)
      set(any TRUE)
    endif()
  endforeach()
  set(${out} "${mapped}" PARENT_SCOPE)
  set(${changed} ${any} PARENT_SCOPE)
endfunction()

# hv_sanitized_link(<item> <out>): what to link in place of <item> in a
# sanitized program (the item itself where nothing below it is instrumented).
function(hv_sanitized_link item out)
  if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
    hv_sanitized_link(${CMAKE_MATCH_1} inner)
    set(${out} "$<LINK_ONLY:${inner}>" PARENT_SCOPE)
    return()
  endif()
  set(${out} ${item} PARENT_SCOPE)
  if(NOT TARGET ${item})
    return()
  endif()
  get_target_property(aliased ${item} ALIASED_TARGET)
  get_target_property(imported ${item} IMPORTED)
  if(aliased OR imported)
    return()
  endif()
  get_property(known GLOBAL PROPERTY HV_SANITIZE_MAP_${item} SET)
  if(known)
    get_property(mapped GLOBAL PROPERTY HV_SANITIZE_MAP_${item})
    set(${out} ${mapped} PARENT_SCOPE)
    return()
  endif()

  get_target_property(type ${item} TYPE)
  get_property(road GLOBAL PROPERTY HV_SANITIZE_ROAD)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(deps_prop INTERFACE_LINK_LIBRARIES)
  else()
    set(deps_prop LINK_LIBRARIES)
  endif()
  get_target_property(deps ${item} ${deps_prop})
  get_target_property(iface ${item} INTERFACE_LINK_LIBRARIES)
  hv_sanitized_links(mapped_deps deps_changed ${deps})
  hv_sanitized_links(mapped_iface iface_changed ${iface})
  if(deps_changed OR iface_changed)
    set(changed TRUE)
  else()
    set(changed FALSE)
  endif()

  set(variant ${item}-asan)
  if(item IN_LIST road)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      message(FATAL_ERROR "hv_sanitized_programs: ${item} is not a static library")
    endif()
    hv_target_sources(${item} sources)
    add_library(${variant} STATIC ${sources})
    hv_copy_compile_settings(${item} ${variant} "${sources}")
    set_property(TARGET ${variant} PROPERTY LINK_LIBRARIES "${mapped_deps}")
    set_property(TARGET ${variant} PROPERTY INTERFACE_LINK_LIBRARIES "${mapped_iface}")
    target_compile_options(${variant} PRIVATE ${HV_SANITIZE_COMPILE})
  elseif(changed)
    # A stand-in with the item's usage requirements and its dependencies
    # mapped. For a library of its own it is the plain archive, imported, so
    # that CMake links it before the libraries it needs.
    if(type STREQUAL "INTERFACE_LIBRARY")
      add_library(${variant} INTERFACE)
    elseif(type STREQUAL "STATIC_LIBRARY")
      get_target_property(output_name ${item} OUTPUT_NAME)
      get_target_property(archive_dir ${item} ARCHIVE_OUTPUT_DIRECTORY)
      if(output_name OR archive_dir)
        message(FATAL_ERROR "hv_sanitized_programs: ${item} names its archive; its stand-in cannot find it")
      endif()
      get_target_property(binary_dir ${item} BINARY_DIR)
      add_library(${variant} STATIC IMPORTED)
      set_property(TARGET ${variant} PROPERTY IMPORTED_LOCATION
                   ${binary_dir}/${CMAKE_STATIC_LIBRARY_PREFIX}${item}${CMAKE_STATIC_LIBRARY_SUFFIX})
      # An imported library cannot wait for its target: the programs do.
      set_property(GLOBAL APPEND PROPERTY HV_SANITIZE_PLAIN_ARCHIVES ${item})
    else()
      message(FATAL_ERROR "hv_sanitized_programs: ${item} is neither a static nor an interface library")
    endif()
    foreach(prop INCLUDE_DIRECTORIES SYSTEM_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_OPTIONS)
      get_target_property(value ${item} INTERFACE_${prop})
      if(NOT value STREQUAL "value-NOTFOUND")
        set_property(TARGET ${variant} PROPERTY INTERFACE_${prop} "${value}")
      endif()
    endforeach()
    # A static library's private dependencies stand there as $<LINK_ONLY:...>.
    set_property(TARGET ${variant} PROPERTY INTERFACE_LINK_LIBRARIES "${mapped_iface}")
  else()
    set(variant ${item})
  endif()
  set_property(GLOBAL PROPERTY HV_SANITIZE_MAP_${item} ${variant})
  set(${out} ${variant} PARENT_SCOPE)
endfunction()

# hv_sanitized_executable(<target> [GTK]): an executable compiled and linked
# under the sanitizers, their settings built in (cmake/sanitizer_options.cpp).
# A program on the GTK backend unwinds each allocation in full, so that the
# leak suppressions see the functions of the libraries that keep memory
# (scripts/sanitize/lsan.supp), and passes over the one check that
# JavaScriptCore fails (scripts/sanitize/ubsan-webkit.supp).
function(hv_sanitized_executable target)
  cmake_parse_arguments(ARG "GTK" "" "" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/scripts/sanitize)
  if(ARG_GTK)
    set_target_properties(${target} PROPERTIES HV_UBSAN_SUPPRESSIONS ${dir}/ubsan-webkit.supp
                                               HV_ASAN_MORE_OPTIONS ":fast_unwind_on_malloc=0")
  else()
    set_target_properties(${target} PROPERTIES HV_UBSAN_SUPPRESSIONS ${dir}/ubsan.supp HV_ASAN_MORE_OPTIONS "")
  endif()
  target_sources(${target} PRIVATE ${HV_SANITIZE_OPTIONS_UNIT})
  # The unit's properties belong to the folder, shared by every twin there;
  # each program's own settings come from its target.
  set_source_files_properties(${HV_SANITIZE_OPTIONS_UNIT} TARGET_DIRECTORY ${target} PROPERTIES
    SKIP_UNITY_BUILD_INCLUSION ON
    COMPILE_DEFINITIONS "HV_LSAN_SUPPRESSIONS=\"${dir}/lsan.supp\";HV_UBSAN_SUPPRESSIONS=\"$<TARGET_PROPERTY:HV_UBSAN_SUPPRESSIONS>\";HV_ASAN_MORE_OPTIONS=\"$<TARGET_PROPERTY:HV_ASAN_MORE_OPTIONS>\"")
  target_compile_options(${target} PRIVATE ${HV_SANITIZE_COMPILE})
  target_link_options(${target} PRIVATE ${HV_SANITIZE_LINK})
endfunction()

# hv_sanitizer_leak_check(<folder>): the leak check's own tests. A GLib main
# loop whose idle callback leaks, and a web view whose handler leaks, must
# fail with a report that names the function, and those that keep nothing
# must pass: the suppressions let GLib and WebKit keep what they keep until
# exit, and no more.
function(hv_sanitizer_leak_check folder)
  add_executable(sanitizer-idle-leak-probe ${folder}/idle_leak_probe.cpp)
  target_link_libraries(sanitizer-idle-leak-probe PRIVATE PkgConfig::GLIB)
  # With the settings of the programs on the GTK backend, which run GLib's loop.
  hv_sanitized_executable(sanitizer-idle-leak-probe GTK)
  add_test(NAME asan.LeakCheck.ALeakInAnIdleCallbackIsReported
           COMMAND bash ${folder}/expect_leak_report.sh leak_in_idle
                   $<TARGET_FILE:sanitizer-idle-leak-probe> leak)
  add_test(NAME asan.LeakCheck.AnIdleCallbackThatKeepsNothingPasses
           COMMAND sanitizer-idle-leak-probe)
  set_tests_properties(asan.LeakCheck.ALeakInAnIdleCallbackIsReported
                       asan.LeakCheck.AnIdleCallbackThatKeepsNothingPasses PROPERTIES LABELS sanitizer)
  # A web view whose load-changed handler leaks, on the virtual display: the
  # suppressions let WebKit keep what it keeps, and hide nothing it calls.
  add_executable(sanitizer-webkit-leak-probe ${folder}/webkit_leak_probe.cpp)
  target_include_directories(sanitizer-webkit-leak-probe PRIVATE ${CMAKE_SOURCE_DIR}/native/libs/shell/gtk/src)
  target_link_libraries(sanitizer-webkit-leak-probe PRIVATE PkgConfig::WEBKITGTK)
  hv_sanitized_executable(sanitizer-webkit-leak-probe GTK)
  add_test(NAME asan.LeakCheck.ALeakInAWebViewsHandlerIsReported
           COMMAND xvfb-run -a bash ${folder}/expect_leak_report.sh leak_at_load
                   $<TARGET_FILE:sanitizer-webkit-leak-probe> leak)
  add_test(NAME asan.LeakCheck.AWebViewWhoseHandlerKeepsNothingPasses
           COMMAND xvfb-run -a $<TARGET_FILE:sanitizer-webkit-leak-probe>)
  set_tests_properties(asan.LeakCheck.ALeakInAWebViewsHandlerIsReported
                       asan.LeakCheck.AWebViewWhoseHandlerKeepsNothingPasses
                       PROPERTIES LABELS sanitizer TIMEOUT 300 ${HV_DISPLAY_TEST})
endfunction()

# hv_sanitized_program(<program> [DISPLAY] [<unit>...]): the twin of
# <program>, of the units named (relative to its folder) or of all its units.
# Its tests are found and run one by one; with DISPLAY the program runs whole
# on a virtual display under the window manager, as its plain twin does.
function(hv_sanitized_program program)
  cmake_parse_arguments(ARG "DISPLAY" "" "" ${ARGN})
  set(chosen ${ARG_UNPARSED_ARGUMENTS})
  get_target_property(dir ${program} SOURCE_DIR)
  if(chosen)
    set(sources "")
    foreach(s ${chosen})
      list(APPEND sources ${dir}/${s})
    endforeach()
  else()
    hv_target_sources(${program} sources)
  endif()
  set(variant ${program}-asan)
  add_executable(${variant} ${sources})
  hv_copy_compile_settings(${program} ${variant} "${sources}")
  if(ARG_DISPLAY)
    hv_sanitized_executable(${variant} GTK)
  else()
    hv_sanitized_executable(${variant})
  endif()
  # A unit that the plain program's folder generates is made for it there.
  foreach(s ${sources})
    get_source_file_property(generated ${s} TARGET_DIRECTORY ${program} GENERATED)
    if(generated)
      add_dependencies(${variant} ${program})
      break()
    endif()
  endforeach()
  get_target_property(deps ${program} LINK_LIBRARIES)
  hv_sanitized_links(mapped unused ${deps})
  set_property(TARGET ${variant} PROPERTY LINK_LIBRARIES "${mapped}")
  get_property(plain GLOBAL PROPERTY HV_SANITIZE_PLAIN_ARCHIVES)
  if(plain)
    add_dependencies(${variant} ${plain})
  endif()
  # Beside its plain twin, and run from the same folder.
  get_target_property(binary_dir ${program} BINARY_DIR)
  set_target_properties(${variant} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${binary_dir})
  if(ARG_DISPLAY)
    add_test(NAME asan.${program} COMMAND ${HV_UNDER_WINDOW_MANAGER} $<TARGET_FILE:${variant}>
             WORKING_DIRECTORY ${binary_dir})
    set_tests_properties(asan.${program} PROPERTIES TIMEOUT 600 LABELS sanitizer ${HV_DISPLAY_TEST})
  else()
    gtest_discover_tests(${variant} TEST_PREFIX "asan." DISCOVERY_MODE PRE_TEST WORKING_DIRECTORY ${binary_dir}
                         DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS sanitizer)
  endif()
endfunction()
