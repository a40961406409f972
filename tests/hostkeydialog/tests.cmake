# The unknown-host-key dialog, answered by the headless responder, over real
# connections to sshd.
quillmere_add_test(host_key_dialog_tests interop
  SOURCES hostkeydialog/HostKeyDialogTest.cpp
  LIBS quillmere_service quillmere_sshd_fixture OpenSSL::Crypto)
