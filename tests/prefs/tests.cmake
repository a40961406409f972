quillmere_add_test(named_tests unit
  SOURCES prefs/NamedTest.cpp
  LIBS quillmere_common)
