# The key dialogs, answered by the headless responder: keys generated and
# exported for ssh-keygen, and keys of ssh-keygen and puttygen imported and
# logged in with at a real sshd.
quillmere_add_test(key_dialog_tests interop
  SOURCES keydialogs/KeyDialogsTest.cpp
  LIBS quillmere_service quillmere_sshd_fixture OpenSSL::Crypto)
