# The manager's session list and host key store against the registry
# stand-in, and quillmere-drives run as a real process.
quillmere_add_test(manager_tests unit
  SOURCES manager/SessionListTest.cpp manager/HostKeysTest.cpp
  LIBS quillmere_service OpenSSL::Crypto)
