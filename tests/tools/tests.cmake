# The command-line tools run as real processes: the table of bad command
# lines, --help and --version, failures that name what was wrong against
# real sshd instances, and IPv6 targets.
quillmere_add_test(tool_messages_tests interop
  SOURCES tools/ToolMessagesTest.cpp
  LIBS quillmere_sshd_fixture quillmere_terminal_support)
target_compile_definitions(tool_messages_tests PRIVATE
  QUILLMERE_SFTP_TOOL="$<TARGET_FILE:quillmere-sftp>"
  QUILLMERE_MOUNT_TOOL="$<TARGET_FILE:quillmere-mount>"
  QUILLMERE_DRIVES_TOOL="$<TARGET_FILE:quillmere-drives>"
  QUILLMERE_INSTALL_TOOL="$<TARGET_FILE:quillmere-install>"
  QUILLMERE_VERSION_TEXT="${PROJECT_VERSION}")
add_dependencies(tool_messages_tests quillmere-sftp quillmere-mount quillmere-drives quillmere-install)

# The manual pages and the bash completion.
quillmere_add_test(tool_docs_tests unit
  SOURCES tools/ToolDocsTest.cpp)
target_compile_definitions(tool_docs_tests PRIVATE
  QUILLMERE_MAN_DIR="${CMAKE_BINARY_DIR}/man"
  QUILLMERE_COMPLETION="${CMAKE_SOURCE_DIR}/tools/completion/quillmere.bash"
  QUILLMERE_SFTP_TOOL="$<TARGET_FILE:quillmere-sftp>"
  QUILLMERE_MOUNT_TOOL="$<TARGET_FILE:quillmere-mount>"
  QUILLMERE_DRIVES_TOOL="$<TARGET_FILE:quillmere-drives>"
  QUILLMERE_INSTALL_TOOL="$<TARGET_FILE:quillmere-install>"
  QUILLMERE_NET_TOOL="$<TARGET_FILE:quillmere-net>"
  QUILLMERE_VERSION_TEXT="${PROJECT_VERSION}")
add_dependencies(tool_docs_tests quillmere-sftp quillmere-mount quillmere-drives quillmere-install quillmere-net)

# quillmere-sftp's progress line, on a pseudo-terminal against sshd.
quillmere_add_test(tool_terminal_tests interop
  SOURCES tools/ToolTerminalTest.cpp ${CMAKE_SOURCE_DIR}/tools/TransferProgress.cpp
  LIBS quillmere_sshd_fixture quillmere_terminal_support)
target_compile_definitions(tool_terminal_tests PRIVATE QUILLMERE_SFTP_TOOL="$<TARGET_FILE:quillmere-sftp>")
add_dependencies(tool_terminal_tests quillmere-sftp)

# quillmere-mount -o ro on a real mount.
if(TARGET quillmere_mounted_drive)
  quillmere_add_test(tool_mount_tests mount
    SOURCES tools/ReadOnlyMountTest.cpp
    LIBS quillmere_mounted_drive)
  target_compile_definitions(tool_mount_tests PRIVATE QUILLMERE_MOUNT_TOOL="$<TARGET_FILE:quillmere-mount>")
  add_dependencies(tool_mount_tests quillmere-mount quillmere-fsd)
endif()
