# The tests of the Windows build, run under Wine on the build machine.

# MinGW-w64 has no GoogleTest of its own; Debian ships its sources to be built with the project.
set(BUILD_GMOCK OFF)
set(INSTALL_GTEST OFF)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# One Wine prefix for each test run, in the build tree: made afresh before the first test, so
# nothing of an earlier run carries over, and Wine's first start there (some seconds) is paid
# once. Wine's own processes get none of a test's descriptors: ctest waits until every copy of
# a test's output is closed. The last test ends whatever a failed test left running.
find_program(WINESERVER wineserver HINTS /usr/lib/wine REQUIRED)
set(wine_prefix ${PROJECT_BINARY_DIR}/wine-prefix)
set(wine_environment WINEPREFIX=${wine_prefix} WINEDEBUG=-all)
list(PREPEND CMAKE_CROSSCOMPILING_EMULATOR env ${wine_environment})
add_test(NAME wine_prefix
         COMMAND sh -c [[rm -rf "$WINEPREFIX" && "$1" wineboot --init </dev/null >/dev/null 2>&1 &&
                         "$2" -w]]
                 sh ${WINE64} ${WINESERVER})
add_test(NAME wine_prefix_end COMMAND sh -c [["$1" -k 2>/dev/null; true]] sh ${WINESERVER})
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${wine_environment}")
set_tests_properties(wine_prefix_end PROPERTIES FIXTURES_CLEANUP wine
                                                ENVIRONMENT "${wine_environment}")

add_executable(records_test records/records_test.cpp)
target_link_libraries(records_test PRIVATE records GTest::gtest_main)
add_test(NAME records_test COMMAND records_test)
set_tests_properties(records_test PROPERTIES FIXTURES_REQUIRED wine)

add_test(NAME zip COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-zip ${PROJECT_BINARY_DIR} ${WINE64})
set_tests_properties(zip PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${wine_environment}")

add_test(NAME style COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-style ${PROJECT_BINARY_DIR})

# The interpreter by its path: CMake would run a command that is a target under Wine.
add_test(NAME windows
         COMMAND ${Python3_EXECUTABLE} -B ${PROJECT_SOURCE_DIR}/upgrade/windows_test.py ${WINE64}
                 $<TARGET_FILE:duradud-upgrade>)
set_tests_properties(windows PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${wine_environment}")
