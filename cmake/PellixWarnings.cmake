# pellix_warnings(<target>): the project's warning set, applied per target.
function(pellix_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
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
  # Tests on the shared X display (label gui) take turns: key presses, pointer clicks, focus and
  # key grabs of one would reach another.
  set(T_LOCK)
  if("gui" IN_LIST T_LABELS)
    set(T_LOCK RESOURCE_LOCK pellix_x_display)
  endif()
  # Tests that play into the shared PulseAudio daemon's sinks (label pulse) take turns too: two
  # tones in one sink would mix.
  if("pulse" IN_LIST T_LABELS)
    list(APPEND T_LOCK RESOURCE_LOCK pellix_pulse_sinks)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 ${T_LOCK})
endfunction()
