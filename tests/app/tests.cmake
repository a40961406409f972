# The manager: its application object on a UI thread with the headless
# backend, and the workflow's pieces that need no server.
quillmere_add_test(manager_ui_tests ui
  SOURCES app/ManagerUiTest.cpp
  LIBS quillmere_service)

# The connect window driven through the headless backend; the saved list is
# read back by quillmere-drives.
if(TARGET quillmere-drives)
  quillmere_add_test(connect_window_tests ui
    SOURCES app/ConnectWindowTest.cpp
    LIBS quillmere_service)
  target_compile_definitions(connect_window_tests PRIVATE QUILLMERE_DRIVES_TOOL="$<TARGET_FILE:quillmere-drives>")
  add_dependencies(connect_window_tests quillmere-drives)
endif()

# The manager end to end: saved drives through the workflow against a real
# sshd, mounted by the real driver daemon, and the quillmere program itself.
if(TARGET quillmere AND TARGET quillmere_mounted_drive)
  add_executable(manager_app_tests app/ManagerAppTest.cpp)
  target_link_libraries(manager_app_tests PRIVATE quillmere_test_support quillmere_mounted_drive quillmere_service)
  target_compile_definitions(manager_app_tests PRIVATE QUILLMERE_PROGRAM="$<TARGET_FILE:quillmere>")
  set_target_properties(manager_app_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(manager_app_tests quillmere quillmere-fsd)
  gtest_discover_tests(manager_app_tests
    PROPERTIES LABELS mount TIMEOUT 600 ${QUILLMERE_TEST_PROPERTIES}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()

# The drive option dialogs through the headless responder.
quillmere_add_test(drive_option_dialog_tests ui
  SOURCES app/DriveOptionDialogsTest.cpp
  LIBS quillmere_service)

# The connect window on a drive connected to a real sshd through the fake
# driver.
quillmere_add_test(connect_window_connected_tests interop
  SOURCES app/ConnectWindowConnectedTest.cpp sftp/DriveTestSupport.cpp service/ServedDrive.cpp
  LIBS quillmere_fake_driver quillmere_sshd_fixture quillmere_service)
