# Desktop tests drive real widgets with synthesised input: each runs alone,
# so that the load of the other suites cannot make it lose a keystroke.
# The desktop: the GTK backend's real widgets in a private Xvfb display,
# driven through AT-SPI by the Python scripts of tests/desktop.
add_executable(ui_probe desktop/UiProbe.cpp)
target_link_libraries(ui_probe PRIVATE quillmere_ui)
set_target_properties(ui_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
# The dialogs with sample contents for the pictures of scripts/screenshots.
add_executable(quillmere-sample-dialog desktop/SampleDialog.cpp)
target_link_libraries(quillmere-sample-dialog PRIVATE quillmere_ui)
set_target_properties(quillmere-sample-dialog PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# quillmere_add_desktop_test(NAME SCRIPT ARGS...): exit code 77 (no Xvfb) is a skip.
function(quillmere_add_desktop_test name script)
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/desktop/${script} ${ARGN}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set_tests_properties(${name} PROPERTIES LABELS desktop RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 300
    ENVIRONMENT "PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/desktop;PYTHONDONTWRITEBYTECODE=1;${QUILLMERE_TSAN_ENVIRONMENT}")
endfunction()

quillmere_add_desktop_test(desktop_messagebox messagebox_test.py $<TARGET_FILE:ui_probe>)
quillmere_add_desktop_test(desktop_dialogs dialog_test.py $<TARGET_FILE:ui_probe>)
if(TARGET quillmere_service)
  add_executable(prompt_probe desktop/PromptProbe.cpp)
  target_link_libraries(prompt_probe PRIVATE quillmere_service)
  set_target_properties(prompt_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  quillmere_add_desktop_test(desktop_prompts prompts_test.py $<TARGET_FILE:prompt_probe>)
  add_executable(option_probe desktop/OptionProbe.cpp)
  target_link_libraries(option_probe PRIVATE quillmere_service)
  set_target_properties(option_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  quillmere_add_desktop_test(desktop_options options_test.py $<TARGET_FILE:option_probe>)
  add_executable(key_probe desktop/KeyProbe.cpp)
  target_link_libraries(key_probe PRIVATE quillmere_service)
  set_target_properties(key_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(TARGET quillmere-sftp)
    quillmere_add_desktop_test(desktop_keys keys_test.py $<TARGET_FILE:key_probe> $<TARGET_FILE:quillmere-test-sshd>
      $<TARGET_FILE:quillmere-sftp>)
  endif()
endif()
if(TARGET quillmere-drives)
  quillmere_add_desktop_test(desktop_connect connect_test.py $<TARGET_FILE:quillmere-drives>
    $<TARGET_FILE:quillmere-test-sshd>)
endif()
if(TARGET quillmere AND TARGET quillmere-drives AND TARGET quillmere-fsd)
  quillmere_add_desktop_test(desktop_connect_window connectwindow_test.py $<TARGET_FILE:quillmere>
    $<TARGET_FILE:quillmere-drives> $<TARGET_FILE:quillmere-test-sshd>)
endif()
if(TARGET quillmere AND TARGET quillmere-drives AND TARGET quillmere-fsd)
  quillmere_add_desktop_test(desktop_manager_prompts manager_test.py $<TARGET_FILE:quillmere>
    $<TARGET_FILE:quillmere-drives> $<TARGET_FILE:quillmere-test-sshd>)
endif()
if(TARGET quillmere AND TARGET quillmere-fsd)
  quillmere_add_desktop_test(desktop_first_drive first_drive_test.py $<TARGET_FILE:quillmere> $<TARGET_FILE:quillmere-test-sshd>)
  # One user's whole way: several connections, a key and two starts.
  set_tests_properties(desktop_first_drive PROPERTIES TIMEOUT 600)
endif()
if(TARGET quillmere AND TARGET quillmere-fsd)
  quillmere_add_desktop_test(desktop_framed_window framed_window_test.py $<TARGET_FILE:quillmere>)
endif()
