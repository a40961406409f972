# OpenSSH's user files: the ssh_config reader and known_hosts lines (with
# OpenSSH's ssh-keygen hashing and finding them).
quillmere_add_test(openssh_files_tests unit
  SOURCES openssh/OpenSshConfigTest.cpp openssh/KnownHostsFileTest.cpp
  LIBS quillmere_openssh_files)

quillmere_add_test(openssh_option_tests unit
  SOURCES openssh/DashOptionTest.cpp
  LIBS quillmere_tool_common)

# quillmere-sftp with ~/.ssh of a test's own, next to OpenSSH's ssh.
quillmere_add_test(openssh_tool_interop_tests interop
  SOURCES openssh/OpenSshToolInteropTest.cpp
  LIBS quillmere_sshd_fixture quillmere_terminal_support)
target_compile_definitions(openssh_tool_interop_tests PRIVATE QUILLMERE_SFTP_TOOL="$<TARGET_FILE:quillmere-sftp>")
add_dependencies(openssh_tool_interop_tests quillmere-sftp)

# quillmere-mount given an alias of ~/.ssh/config, over the driver daemon.
if(TARGET quillmere-mount AND TARGET quillmere-fsd)
  add_executable(openssh_mount_tests openssh/SshConfigMountTest.cpp)
  target_link_libraries(openssh_mount_tests PRIVATE quillmere_test_support quillmere_mounted_drive)
  set_target_properties(openssh_mount_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(openssh_mount_tests quillmere-mount quillmere-fsd)
  gtest_discover_tests(openssh_mount_tests
    PROPERTIES LABELS mount TIMEOUT 900 ${QUILLMERE_TEST_PROPERTIES}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
if(TARGET quillmere-drives)
  target_compile_definitions(openssh_tool_interop_tests PRIVATE QUILLMERE_DRIVES_TOOL="$<TARGET_FILE:quillmere-drives>")
  add_dependencies(openssh_tool_interop_tests quillmere-drives)
endif()
