# Each Windows program carries an application manifest and its version information, compiled
# with MinGW-w64's windres. The manifest declares no UTF-8 code page: the programs' own file
# names are ASCII, and duradud-show's messages go to a console that has a code page of its own.
enable_language(RC)
set(programs duradud-upgrade duradud-show)
set(descriptions "Upgrades the application's data file to version 2.4" "Shows what a data file holds")
foreach(program description IN ZIP_LISTS programs descriptions)
  set(manifest ${PROJECT_BINARY_DIR}/${program}.manifest)
  configure_file(cmake/windows.manifest.in ${manifest} @ONLY)
  configure_file(cmake/program_windows.rc.in ${PROJECT_BINARY_DIR}/${program}.rc @ONLY)
  target_sources(${program} PRIVATE ${PROJECT_BINARY_DIR}/${program}.rc)
  set_property(SOURCE ${PROJECT_BINARY_DIR}/${program}.rc APPEND PROPERTY OBJECT_DEPENDS ${manifest})
endforeach()
