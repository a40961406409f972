# The tray on a desktop: the real manager and a small program of the UI
# layer under Xvfb with a private session bus, and a panel written in the
# test: a StatusNotifierWatcher, a notification server (python3-dbus) and an
# XEmbed system tray (python3-xlib).
add_executable(quillmere-tray-probe desktop/tray/TrayProbe.cpp)
target_link_libraries(quillmere-tray-probe PRIVATE quillmere_ui)
set_target_properties(quillmere-tray-probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
# The manager's own balloons, from its application object.
if(TARGET quillmere_service)
  add_executable(quillmere-manager-balloon-probe desktop/tray/ManagerBalloonProbe.cpp)
  target_link_libraries(quillmere-manager-balloon-probe PRIVATE quillmere_service)
  set_target_properties(quillmere-manager-balloon-probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(QUILLMERE_DESKTOP_GTK QUIET gtk+-3.0)
find_program(QUILLMERE_XVFB Xvfb)
find_program(QUILLMERE_DBUS_DAEMON dbus-daemon)
# The test's own panel is Python: python3-dbus, python3-gi, python3-xlib.
execute_process(COMMAND /usr/bin/python3 -c "import dbus, gi, Xlib"
  RESULT_VARIABLE QUILLMERE_TRAY_PYTHON_MISSING OUTPUT_QUIET ERROR_QUIET)
if(QUILLMERE_DESKTOP_GTK_FOUND AND QUILLMERE_XVFB AND QUILLMERE_DBUS_DAEMON AND NOT QUILLMERE_TRAY_PYTHON_MISSING AND TARGET quillmere AND TARGET quillmere-fsd)
  set(QUILLMERE_TRAY_TESTS ManagerTrayTest ManagerBalloonTest TrayIconTest XEmbedTrayTest XEmbedManagerTrayTest)
  foreach(test ${QUILLMERE_TRAY_TESTS})
    add_test(NAME desktop_tray_${test}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/desktop/tray/TrayDesktopTest.py ${CMAKE_BINARY_DIR} -v ${test})
    set_tests_properties(desktop_tray_${test} PROPERTIES LABELS desktop RUN_SERIAL TRUE TIMEOUT 600 ${QUILLMERE_TEST_PROPERTIES})
  endforeach()
else()
  message(STATUS "Xvfb, dbus-daemon, GTK 3 or the Python D-Bus and X modules missing: the desktop tray tests are left out")
endif()
