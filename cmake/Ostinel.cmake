# Helpers shared by every folder's CMakeLists.txt.

# ostinel_test(<name> LABEL <label> SOURCES <files...> LIBS <targets...> [GUI] [PLATFORM <qpa>])
# One GoogleTest executable; its tests are registered with CTest under <label>.
# Every test runs with the offscreen Qt platform and its own temporary data folder. PLATFORM
# gives offscreen options, e.g. "offscreen:configfile=<screens.json>" for a screen of a set size.
function(ostinel_test name)
  cmake_parse_arguments(T "GUI" "LABEL;TIMEOUT;PLATFORM" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(NOT T_PLATFORM)
    set(T_PLATFORM offscreen)
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_GUI)
    target_link_libraries(${name} PRIVATE ostinel_test_main_gui)
  else()
    target_link_libraries(${name} PRIVATE ostinel_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE OSTINEL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "QT_QPA_PLATFORM=${T_PLATFORM}"
               # A test that cannot be set up here (GTEST_SKIP) is told as skipped, not passed.
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

# ostinel_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(ostinel_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# ostinel_test_labels(<test target> MATCHING <regex> LABELS <labels...>)
# The discovered tests of <test target> whose names match <regex> get these labels in place of
# the executable's one (e.g. a folder's fault tests also under "reliability"). Call it after
# ostinel_test: CTest reads the label script after the discovered tests.
function(ostinel_test_labels target)
  cmake_parse_arguments(L "" "MATCHING" "LABELS" ${ARGN})
  string(REPLACE ";" "\\;" labels "${L_LABELS}")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${script}"
    "foreach(test_name IN LISTS ${target}_TESTS)\n"
    "  if(test_name MATCHES [==[${L_MATCHING}]==])\n"
    "    set_tests_properties(\"\${test_name}\" PROPERTIES LABELS \"${labels}\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
