# OpenSSH's user files: the ssh_config reader and known_hosts lines (with
# OpenSSH's ssh-keygen hashing and finding them).
quillmere_add_test(openssh_files_tests unit
  SOURCES openssh/OpenSshConfigTest.cpp openssh/KnownHostsFileTest.cpp
  LIBS quillmere_openssh_files)
