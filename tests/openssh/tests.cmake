# OpenSSH's user files: the ssh_config reader and known_hosts lines (with
# OpenSSH's ssh-keygen hashing and finding them).
quillmere_add_test(openssh_files_tests unit
  SOURCES openssh/OpenSshConfigTest.cpp openssh/KnownHostsFileTest.cpp
  LIBS quillmere_openssh_files)

# quillmere-sftp with ~/.ssh of a test's own, next to OpenSSH's ssh.
quillmere_add_test(openssh_tool_interop_tests interop
  SOURCES openssh/OpenSshToolInteropTest.cpp
  LIBS quillmere_sshd_fixture)
target_compile_definitions(openssh_tool_interop_tests PRIVATE QUILLMERE_SFTP_TOOL="$<TARGET_FILE:quillmere-sftp>")
add_dependencies(openssh_tool_interop_tests quillmere-sftp)
