# pellix_warnings(<target>): the project's warning set, applied per target.
function(pellix_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
  # GCC 12 reports -Wrestrict inside libstdc++'s char_traits for string concatenation in
  # optimised builds (GCC bug 105651, a false positive fixed in later releases); off for GCC 12
  # only, and only where it appears, outside Debug.
  target_compile_options(${target} PRIVATE
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_GREATER_EQUAL:$<CXX_COMPILER_VERSION>,12>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict>)
  if(PELLIX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# pellix_test(<name> SOURCES ... LIBS ... [LABELS ...]): one GoogleTest executable, its cases
# registered with CTest one by one as "<name>.<Suite>.<Case>".
function(pellix_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  pellix_warnings(${name})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # Tests on the shared X display (label gui) and tests on the shared PulseAudio daemon (label
  # pulse) take turns: key presses, focus and key grabs of one would reach another, two tones in
  # one sink would mix, and a record stream of one is seen by another's microphone watch. The
  # program's end-to-end tests use both, so both labels share one lock; so do the Wayland-session
  # tests (label wayland), which run the program too.
  set(T_LOCK)
  if("gui" IN_LIST T_LABELS OR "pulse" IN_LIST T_LABELS OR "wayland" IN_LIST T_LABELS)
    set(T_LOCK RESOURCE_LOCK pellix_shared_services)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 ${T_LOCK})
endfunction()
