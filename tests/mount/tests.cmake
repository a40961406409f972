# End to end on real mounts: quillmere-mount over the driver daemon and a
# Debian sshd, exercised with everyday tools.
if(TARGET quillmere-mount AND TARGET quillmere-fsd)
  add_library(quillmere_mounted_drive STATIC mount/MountedDrive.cpp)
  target_link_libraries(quillmere_mounted_drive PUBLIC quillmere_sshd_fixture quillmere_platform)
  target_compile_definitions(quillmere_mounted_drive PRIVATE QUILLMERE_MOUNT_TOOL="$<TARGET_FILE:quillmere-mount>")

  add_executable(mount_tests mount/MountEndToEndTest.cpp mount/DropbearMountTest.cpp
    mount/MountStallTest.cpp mount/MountHandoffTest.cpp)
  target_link_libraries(mount_tests PRIVATE quillmere_test_support quillmere_mounted_drive quillmere_paramiko_fixture
    quillmere_terminal_support)
  target_compile_definitions(mount_tests PRIVATE QUILLMERE_MOUNT_TOOL="$<TARGET_FILE:quillmere-mount>")
  set_target_properties(mount_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(mount_tests PRIVATE
    SCRIPTED_SFTP_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/sftp/scripted_sftp_server.py")
  add_dependencies(mount_tests quillmere-mount quillmere-fsd)
  gtest_discover_tests(mount_tests
    PROPERTIES LABELS mount TIMEOUT 900 ${QUILLMERE_TEST_PROPERTIES}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
