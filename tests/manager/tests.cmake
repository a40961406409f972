# The manager's session list and host key store against the registry
# stand-in, and quillmere-drives run as a real process.
quillmere_add_test(manager_tests unit
  SOURCES manager/SessionListTest.cpp manager/HostKeysTest.cpp
  LIBS quillmere_service OpenSSL::Crypto)

quillmere_add_test(drives_tool_tests unit
  SOURCES manager/DrivesToolTest.cpp
  LIBS quillmere_service)
target_compile_definitions(drives_tool_tests PRIVATE QUILLMERE_DRIVES_TOOL="$<TARGET_FILE:quillmere-drives>")
add_dependencies(drives_tool_tests quillmere-drives)
