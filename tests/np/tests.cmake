# The network provider against the real manager's provider server, with
# drives mounted from a real sshd by the real driver daemon, and
# quillmere-net starting a manager program of its own.
if(TARGET quillmere_np AND TARGET quillmere_mounted_drive)
  add_executable(network_provider_tests np/NetworkProviderTest.cpp)
  target_link_libraries(network_provider_tests PRIVATE quillmere_test_support quillmere_mounted_drive
                        quillmere_service quillmere_np)
  target_compile_definitions(network_provider_tests PRIVATE QUILLMERE_PROGRAM="$<TARGET_FILE:quillmere>"
                             QUILLMERE_NET_TOOL="$<TARGET_FILE:quillmere-net>")
  set_target_properties(network_provider_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(network_provider_tests quillmere quillmere-fsd quillmere-net)
  gtest_discover_tests(network_provider_tests
    PROPERTIES LABELS mount TIMEOUT 600 ${QUILLMERE_TEST_PROPERTIES}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
