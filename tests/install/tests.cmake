# The shell stand-in against fake programs that record how they were run.
quillmere_add_test(install_tests unit
  SOURCES install/ShellTest.cpp
  LIBS quillmere_platform)
