# The UI layer: headless message boxes, the window directory, windows,
# messages, timers, dialogs, controls and balloons, and window geometry.
add_executable(ui_terminal_prompt ui/TerminalPromptProgram.cpp)
target_link_libraries(ui_terminal_prompt PRIVATE quillmere_ui)
set_target_properties(ui_terminal_prompt PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

quillmere_add_test(ui_tests ui
  SOURCES ui/MessageBoxTest.cpp ui/WindowDirectoryTest.cpp ui/WindowMessageTest.cpp ui/DialogTest.cpp ui/ShellTest.cpp ui/GeometryTest.cpp
    ui/FileDialogTest.cpp ui/ImageListTest.cpp
  LIBS quillmere_ui quillmere_terminal_support)
target_compile_definitions(ui_tests PRIVATE UI_TERMINAL_PROMPT="$<TARGET_FILE:ui_terminal_prompt>")
add_dependencies(ui_tests ui_terminal_prompt)
