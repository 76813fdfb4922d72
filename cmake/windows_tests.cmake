# The tests of the Windows build, run under Wine on the build machine.
if(NOT WINE64)
  message(FATAL_ERROR "The Windows tests run under Wine: install wine64, or build the zip alone "
                      "with the windows-zip preset")
endif()

# MinGW-w64 has no GoogleTest of its own; Debian ships its sources to be built with the project.
set(BUILD_GMOCK OFF)
set(INSTALL_GTEST OFF)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# One Wine prefix for each test run, in the build tree, made afresh before the first test and
# cleared away after the last.
find_program(WINESERVER wineserver HINTS /usr/lib/wine REQUIRED)
set(wine_environment WINEPREFIX=${PROJECT_BINARY_DIR}/wine-prefix WINEDEBUG=-all)
list(PREPEND CMAKE_CROSSCOMPILING_EMULATOR env ${wine_environment})
foreach(step new end)
  add_test(NAME wine_prefix_${step}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix ${step} ${WINE64} ${WINESERVER})
  set_tests_properties(wine_prefix_${step} PROPERTIES ENVIRONMENT "${wine_environment}")
endforeach()
set_tests_properties(wine_prefix_new PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine_prefix_end PROPERTIES FIXTURES_CLEANUP wine)

add_executable(records_test records/records_test.cpp)
target_link_libraries(records_test PRIVATE records GTest::gtest_main)
add_test(NAME records_test COMMAND records_test)
set_tests_properties(records_test PROPERTIES FIXTURES_REQUIRED wine)

add_executable(break_request_test system/console/break_request_windows_test.cpp)
target_link_libraries(break_request_test PRIVATE system GTest::gtest_main)
add_test(NAME break_request_test COMMAND break_request_test)
set_tests_properties(break_request_test PROPERTIES FIXTURES_REQUIRED wine)

add_test(NAME zip COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-zip ${PROJECT_BINARY_DIR} ${WINE64})
set_tests_properties(zip PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${wine_environment}")

add_test(NAME style COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-style ${PROJECT_BINARY_DIR})

# A neighbour that holds a file open with the share mode it is given.
add_executable(holder upgrade/holder_windows.cpp)
# A launcher that starts a program as other Windows launchers do.
add_executable(launcher upgrade/launcher_windows.cpp)
target_link_options(launcher PRIVATE -municode)

# The interpreter by its path: CMake would run a command that is a target under Wine.
add_test(NAME windows
         COMMAND ${Python3_EXECUTABLE} -B ${PROJECT_SOURCE_DIR}/upgrade/windows_test.py ${WINE64}
                 $<TARGET_FILE:holder> $<TARGET_FILE:launcher> $<TARGET_FILE:duradud-upgrade>)
set_tests_properties(windows PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${wine_environment}")

# The upgrade with one system call of the test's choosing made to fail, by the system-call
# table (system/calls/faults_windows.cpp): every checked step, with each Windows error that matters.
add_executable(duradud-upgrade-faults ${upgrade_sources} system/calls/faults_windows.cpp)
target_link_libraries(duradud-upgrade-faults PRIVATE records core system text)
target_compile_definitions(duradud-upgrade-faults PRIVATE DURADUD_VERSION="${PROJECT_VERSION}")
add_test(NAME windows_faults
         COMMAND ${Python3_EXECUTABLE} -B ${PROJECT_SOURCE_DIR}/upgrade/windows_fault_test.py
                 ${WINE64} $<TARGET_FILE:duradud-upgrade-faults>)
# windows_test.py holds and fails the calls of the prefix's Wine server, which every program
# there shares: the two never run at once.
set_tests_properties(windows_faults PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wine_server
                                               ENVIRONMENT "${wine_environment}")
set_tests_properties(windows PROPERTIES RESOURCE_LOCK wine_server)

# The commands duradud-show.exe --status prints, run in cmd as printed.
add_test(NAME windows_commands
         COMMAND ${Python3_EXECUTABLE} -B ${PROJECT_SOURCE_DIR}/show/windows_commands_test.py ${WINE64}
                 $<TARGET_FILE:duradud-show> $<TARGET_FILE:duradud-upgrade>)
set_tests_properties(windows_commands PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${wine_environment}")
# A test file that left out a part ends with 77 (upgrade/test_support.py): reported as skipped.
set_tests_properties(windows windows_faults PROPERTIES SKIP_RETURN_CODE 77)
