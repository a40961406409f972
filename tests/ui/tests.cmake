# The UI layer: headless message boxes and the window directory.
quillmere_add_test(ui_tests ui
  SOURCES ui/MessageBoxTest.cpp ui/WindowDirectoryTest.cpp
  LIBS quillmere_ui)
