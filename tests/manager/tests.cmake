# The manager's session list and host key store against the registry
# stand-in, and quillmere-drives run as a real process.
quillmere_add_test(manager_tests unit
  SOURCES manager/SessionListTest.cpp manager/HostKeysTest.cpp manager/SaveFaultTest.cpp
  LIBS quillmere_service OpenSSL::Crypto)

# Its test command connects to a real sshd, under a pseudo-terminal.
quillmere_add_test(drives_tool_tests interop
  SOURCES manager/DrivesToolTest.cpp
  LIBS quillmere_service quillmere_sshd_fixture quillmere_terminal_support)
target_compile_definitions(drives_tool_tests PRIVATE QUILLMERE_DRIVES_TOOL="$<TARGET_FILE:quillmere-drives>")
add_dependencies(drives_tool_tests quillmere-drives)

# The command-line tools with the user's known host keys, on a
# pseudo-terminal against real sshd instances whose keys change.
quillmere_add_test(tool_host_key_tests interop
  SOURCES manager/ToolHostKeysTest.cpp
  LIBS quillmere_service quillmere_sshd_fixture quillmere_terminal_support)
target_compile_definitions(tool_host_key_tests PRIVATE QUILLMERE_DRIVES_TOOL="$<TARGET_FILE:quillmere-drives>"
                           QUILLMERE_SFTP_TOOL="$<TARGET_FILE:quillmere-sftp>")
add_dependencies(tool_host_key_tests quillmere-drives quillmere-sftp)
