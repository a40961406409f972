# The update check against an HTTPS update host of the test's own.
add_executable(update_check_probe update/UpdateCheckProbe.cpp)
target_link_libraries(update_check_probe PRIVATE quillmere_service)
set_target_properties(update_check_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

quillmere_add_test(update_check_tests interop
  SOURCES update/UpdateCheckTest.cpp
  LIBS quillmere_service quillmere_sshd_fixture)
target_compile_definitions(update_check_tests PRIVATE
  UPDATE_SERVER_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/update/update_server.py"
  UPDATE_CHECK_PROBE="$<TARGET_FILE:update_check_probe>")
add_dependencies(update_check_tests update_check_probe)
