# The UI layer: headless message boxes, the window directory, windows,
# messages and timers.
quillmere_add_test(ui_tests ui
  SOURCES ui/MessageBoxTest.cpp ui/WindowDirectoryTest.cpp ui/WindowMessageTest.cpp
  LIBS quillmere_ui)
