# The shell stand-in, and the install script run into a temporary prefix
# from this build tree.
quillmere_add_test(install_tests unit
  SOURCES install/ShellTest.cpp install/InstallScriptTest.cpp
  LIBS quillmere_platform)
target_compile_definitions(install_tests PRIVATE
  QUILLMERE_BUILD_DIR="${CMAKE_BINARY_DIR}"
  QUILLMERE_INSTALL_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/install")
if(TARGET quillmere-installable)
  add_dependencies(install_tests quillmere-installable)
endif()
